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
    # A scale given as a fraction is taken as its value.
    expect 0 "wrote" -- "$tool" pack --onnx "$fixtures/tiny_feature.onnx" \
        --input input:1x8x8x3:nhwc --scale 1/2 --output emb=feature:1x8 -o "$work/h.bin"
    expect 0 "scale 0.5, mean none" -- "$tool" info "$work/h.bin"
    expect 2 "--scale: must be a finite number or a fraction such as 1/255, not '1/0'" -- \
        "$tool" pack --onnx "$fixtures/tiny_feature.onnx" --input input:1x8x8x3:nhwc \
        --scale 1/0 --output emb=feature:1x8 -o "$work/z.bin"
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
    # A network output that does not exist is named, with the ones that do.
    expect 2 "--output scores: the network has no output 'nope'; its outputs are 'boxes' \(\?x16x1x4\), 'scores' \(\?x16x3\)" -- \
        "$tool" pack --onnx "$fixtures/tiny_detect.onnx" \
        --input images:1x16x16x3 --output scores=nope:1x16x3 -o "$work/d.bin"
    : > "$work/empty.onnx"
    expect 1 "is empty, not an ONNX model" -- "$tool" pack --onnx "$work/empty.onnx" --input a:1x2 --output b:1x2 -o "$work/d.bin"
    printf 'garbage' > "$work/junk.onnx"
    expect 1 "junk.onnx': not an ONNX model" -- "$tool" pack --onnx "$work/junk.onnx" --input a:1x2 --output b:1x2 -o "$work/d.bin"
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
export-onnx)
    need_fixture tiny_detect
    expect 0 "wrote" -- "$tool" pack --onnx "$fixtures/tiny_detect.onnx" \
        --input images:2x16x16x3 --output scores:2x16x3 --output boxes:2x16x1x4 -o "$work/d.bin"
    expect 0 "ONNX network \([0-9]+ bytes\), input 'images' 2x16x16x3, outputs 'scores' 2x16x3 'boxes' 2x16x1x4" -- \
        "$tool" export-onnx "$work/d.bin" -o "$work/d.onnx"
    [ -s "$work/d.onnx" ] && [ ! -e "$work/d.onnx.part" ] || fail "no exported file, or a leftover"
    # The demonstration engines, for building TensorRT engines from them.
    for e in "$(dirname "$0")"/../../data/demo/*.engine; do
        expect 0 "wrote" -- "$tool" export-onnx "$e" -o "$work/demo.onnx"
    done
    printf '{"bindings": [{"name": "in", "input": true, "dims": [1, 2]}, {"name": "out", "dims": [1, 2]}], "sequence": [{"out": [0, 1]}]}' > "$work/r.json"
    expect 0 "wrote" -- "$tool" record "$work/r.json" -o "$work/r.bin"
    expect 1 "a recorded engine holds output tensors, not a network" -- "$tool" export-onnx "$work/r.bin" -o "$work/r.onnx"
    expect 1 "cannot write '$work/none/x.onnx'" -- "$tool" export-onnx "$work/d.bin" -o "$work/none/x.onnx"
    [ ! -e "$work/r.onnx" ] || fail "a refused export wrote a file"
    ;;
special-files)
    # Devices, FIFOs and folders are refused by name, never read without end (or waited on).
    mkfifo "$work/fifo"
    mkdir "$work/folder"
    for f in /dev/zero "$work/fifo" "$work/folder"; do
        expect 1 "cannot read '$f': not a regular file" -- timeout 10 "$tool" info "$f"
        expect 1 "cannot read '$f': not a regular file" -- timeout 10 "$tool" pack --onnx "$f" \
            --input a:1x2 --output b:1x2 -o "$work/x.bin"
        expect 1 "cannot read '$f': not a regular file" -- timeout 10 "$tool" record "$f" -o "$work/x.bin"
    done
    # Size caps, checked before reading (a sparse file costs nothing).
    truncate -s 300M "$work/big.json"
    expect 1 "big.json' is 314572800 bytes, above the limit of 268435456" -- "$tool" record "$work/big.json" -o "$work/x.bin"
    [ ! -e "$work/x.bin" ] || fail "a refused command wrote a file"
    ;;
record-refused)
    # Each bad field is refused with a message that names it.
    bad() {
        local pattern=$1 json=$2
        shift 2
        printf '%s' "$json" > "$work/bad.json"
        expect 1 "$pattern" -- "$tool" record "$work/bad.json" -o "$work/x.bin" "$@"
    }
    b='"bindings": [{"name": "in", "input": true, "dims": [1, 2]}, {"name": "out", "dims": [1, 2]}]'
    bad '"maxBatchSize": 4294967297 is not an integer in 1..2147483647' "{\"maxBatchSize\": 4294967297, $b, \"sequence\": []}"
    bad '"maxBatchSize": 2.9 is not an integer in 1..2147483647' "{\"maxBatchSize\": 2.9, $b, \"sequence\": []}"
    bad '"maxBatchSize": 1e\+20 is not an integer' "{\"maxBatchSize\": 1e20, $b, \"sequence\": []}"
    bad '"maxBatchSize": 0 is not an integer in 1..' "{\"maxBatchSize\": 0, $b, \"sequence\": []}"
    bad '"implicitBatch": "no" is not true or false' "{\"implicitBatch\": \"no\", $b, \"sequence\": []}"
    bad "binding 'out' dims\[1\]: 2.5 is not an integer in 1..2147483647" \
        '{"bindings": [{"name": "out", "dims": [1, 2.5]}], "sequence": []}'
    bad "bindings\[0\].input: 1 is not true or false" \
        '{"bindings": [{"name": "in", "input": 1, "dims": [1, 2]}], "sequence": []}'
    bad 'sequence\[0\].out\[1\]: 1e\+39 is not a finite 32-bit float value' "{$b, \"sequence\": [{\"out\": [0, 1e39]}]}"
    bad 'sequence\[0\].out.fill: 1e\+300 is not a finite 32-bit float value' "{$b, \"sequence\": [{\"out\": {\"fill\": 1e300}}]}"
    bad 'sequence\[0\].out\[0\]: "x" is not a number' "{$b, \"sequence\": [{\"out\": [\"x\", 1]}]}"
    bad "sequence\[1\]: 'extra' is not an output binding \(outputs: out\)" \
        "{$b, \"sequence\": [{\"out\": [0, 1]}, {\"out\": [0, 1], \"extra\": [2]}]}"
    bad "sequence\[0\]: 'in' is not an output binding" "{$b, \"sequence\": [{\"out\": [0, 1], \"in\": [0, 0]}]}"
    bad '"sequence": 5 is not an array of output sets' "{$b, \"sequence\": 5}"
    bad 'sequence\[0\]: 5 is not an object' "{$b, \"sequence\": [5]}"
    bad 'sequence\[0\] has no tensor for .out.' "{$b, \"sequence\": [{}]}"
    # The total is capped before anything is allocated (this one asked for 2 GB).
    bad '1 sets of 536870911 values exceed the cap of 67108864 values \(--max-values\)' \
        '{"bindings": [{"name": "out", "dims": [1, 536870911]}], "sequence": [{"out": {"fill": 0}}]}'
    bad '3 sets of 2 values exceed the cap of 5 values' \
        "{$b, \"sequence\": [{\"out\": [0, 1]}, {\"out\": [0, 1]}, {\"out\": [0, 1]}]}" --max-values 5
    [ ! -e "$work/x.bin" ] || fail "a refused record wrote a file"
    printf '%s' "{$b, \"sequence\": [{\"out\": [0, 1]}, {\"out\": [0, 1]}, {\"out\": [0, 3.4e38]}]}" > "$work/ok.json"
    expect 0 "3 sets" -- "$tool" record "$work/ok.json" -o "$work/x.bin" --max-values 6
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
