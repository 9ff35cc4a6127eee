#!/usr/bin/env bash
# Drives the quarrow-engine binary through one scenario.
# Usage: quarrow_engine_test.sh TOOL FIXTURE_DIR SCENARIO
# Exit 0 pass, 1 fail, 77 skipped (ONNX fixtures not generated).
set -u
source "$(dirname "$0")/tool_test_lib.sh"

case $scenario in
help)
    expect 0 "Subcommands" -- "$tool" --help
    expect 0 "--onnx" -- "$tool" pack --help
    expect 0 "sequence" -- "$tool" record --help
    expect 0 "engine" -- "$tool" info --help
    ;;
usage)
    expect 2 "subcommand" -- "$tool"
    expect 2 "" -- "$tool" frobnicate
    expect 2 "--onnx" -- "$tool" pack --input a:1x2 --output b:1x2 -o "$work/x.bin"
    expect 2 "positive sizes" -- "$tool" pack --onnx /dev/null --input a:1x0x2 --output b:1x2 -o "$work/x.bin"
    expect 2 "name:DIMS" -- "$tool" pack --onnx /dev/null --input 1x2 --output b:1x2 -o "$work/x.bin"
    expect 2 "layout" -- "$tool" pack --onnx /dev/null --input a:1x2x2x3:hwc --output b:1x2 -o "$work/x.bin"
    expect 2 "" -- "$tool" info
    [ ! -e "$work/x.bin" ] || fail "a refused pack wrote a file"
    ;;
pack)
    need_fixture tiny_detect
    expect 0 "wrote" -- "$tool" pack --onnx "$fixtures/tiny_detect.onnx" \
        --input images:2x16x16x3 --output scores:2x16x3 --output boxes:2x16x1x4 -o "$work/d.bin"
    expect 0 "1 output scores 2x16x3 float32 <- network output 'scores'" -- "$tool" info "$work/d.bin"
    expect 0 "max batch size: 2" -- "$tool" info "$work/d.bin"
    need_fixture tiny_feature
    expect 0 "wrote" -- "$tool" pack --onnx "$fixtures/tiny_feature.onnx" \
        --input input:1x8x8x3:nhwc --mean 1,2,3 --scale 0.5 --output emb=feature:1x8 -o "$work/f.bin"
    expect 0 "NHWC binding to NCHW network, scale 0.5, mean 1,2,3" -- "$tool" info "$work/f.bin"
    expect 0 "wrote" -- "$tool" pack --onnx "$fixtures/tiny_feature.onnx" --implicit-batch \
        --input input:3x8x8 --output feature:8x1x1 -o "$work/v.bin"
    expect 0 "implicit batch: yes" -- "$tool" info "$work/v.bin"
    ;;
pack-mismatch)
    need_fixture tiny_detect
    # scores transposed: same element count, wrong shape.
    expect 1 "output binding 'scores': network output 'scores' has shape 2x16x3 at batch 2, the binding declares 2x3x16" -- \
        "$tool" pack --onnx "$fixtures/tiny_detect.onnx" --input images:2x16x16x3 \
        --output scores:2x3x16 --output boxes:2x16x1x4 -o "$work/d.bin"
    expect 1 "binding 'boxes'.*network output 'scores'" -- \
        "$tool" pack --onnx "$fixtures/tiny_detect.onnx" --input images:1x16x16x3 \
        --output scores:1x16x3 --output boxes=scores:1x16x1x4 -o "$work/d.bin"
    expect 1 "trial run.*failed" -- "$tool" pack --onnx "$fixtures/tiny_detect.onnx" \
        --input images:1x16x16x3 --output scores=nope:1x16x3 -o "$work/d.bin"
    expect 1 "is empty, not an ONNX model" -- "$tool" pack --onnx /dev/null --input a:1x2 --output b:1x2 -o "$work/d.bin"
    printf 'garbage' > "$work/junk.onnx"
    expect 1 "cannot load the ONNX network" -- "$tool" pack --onnx "$work/junk.onnx" --input a:1x2 --output b:1x2 -o "$work/d.bin"
    [ ! -e "$work/d.bin" ] || fail "a refused pack wrote a file"
    ;;
info-bad)
    expect 1 "cannot open" -- "$tool" info "$work/missing.bin"
    : > "$work/empty.bin"
    expect 1 "empty engine" -- "$tool" info "$work/empty.bin"
    printf 'not an engine at all' > "$work/junk.bin"
    expect 1 "bad magic" -- "$tool" info "$work/junk.bin"
    printf 'QRWENGIN\001\000\000\000' > "$work/short.bin"
    expect 1 "truncated" -- "$tool" info "$work/short.bin"
    ;;
record)
    cat > "$work/r.json" <<'JSON'
{"bindings": [{"name": "in", "input": true, "dims": [2, 3]}, {"name": "out", "dims": [2, 2]}],
 "sequence": [{"out": [1, 2.5, -3, 0.1]}, {"out": {"fill": 0.25}}]}
JSON
    expect 0 "2 sets" -- "$tool" record "$work/r.json" -o "$work/r.bin"
    expect 0 "recorded \(2 output sets\)" -- "$tool" info "$work/r.bin"
    expect 0 "set 0 out: 1 2.5 -3 0.100000001" -- "$tool" info --tensors "$work/r.bin"
    expect 0 "set 1 out: 0.25 0.25 0.25 0.25" -- "$tool" info --tensors "$work/r.bin"
    cat > "$work/bad.json" <<'JSON'
{"bindings": [{"name": "in", "input": true, "dims": [2, 3]}, {"name": "out", "dims": [2, 2]}],
 "sequence": [{"out": [1, 2, 3]}]}
JSON
    expect 1 "holds 3 values, the binding 4" -- "$tool" record "$work/bad.json" -o "$work/b.bin"
    printf '{"bindings": ' > "$work/broken.json"
    expect 1 "parse error" -- "$tool" record "$work/broken.json" -o "$work/b.bin"
    [ ! -e "$work/b.bin" ] || fail "a refused record wrote a file"
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo PASS
