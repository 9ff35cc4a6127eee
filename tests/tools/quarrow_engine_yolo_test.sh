#!/usr/bin/env bash
# Drives 'quarrow-engine pack --yolo' through one scenario.
# Usage: quarrow_engine_yolo_test.sh TOOL FIXTURE_DIR SCENARIO
# Exit 0 pass, 1 fail, 77 skipped (ONNX fixtures not generated).
set -u
source "$(dirname "$0")/tool_test_lib.sh"

for f in yolo_rows yolo_columns tiny_detect; do
    need_fixture "$f"
done

case $scenario in
yolo-pack)
    expect 0 "decoding 'output0' \(rows, 6 candidates, 4 classes\) into scores 2x6x3 and boxes 2x6x1x4, classes 2,0,3" -- \
        "$tool" pack --onnx "$fixtures/yolo_rows.onnx" --input images:2x64x64x3 --yolo rows \
        --classes 2,0,3 -o "$work/rows.bin"
    expect 0 "2 output boxes 2x6x1x4 float32 <- decoded from network output 'output0'" -- "$tool" info "$work/rows.bin"
    expect 0 "1 extra sections" -- "$tool" info "$work/rows.bin"
    expect 0 "\(columns, 6 candidates, 4 classes\) into scores 1x6x4 .*all classes" -- \
        "$tool" pack --onnx "$fixtures/yolo_columns.onnx" --input images:1x64x64x3 \
        --yolo columns=output0 -o "$work/columns.bin"
    expect 0 "YOLO-style detectors" -- "$tool" pack --help
    ;;
yolo-refused)
    expect 2 "class 4 is not below the network's 4 classes" -- "$tool" pack \
        --onnx "$fixtures/yolo_rows.onnx" --input images:1x64x64x3 --yolo rows --classes 0,4 -o "$work/x.bin"
    expect 2 "expected rows\[=network_output\] or columns" -- "$tool" pack \
        --onnx "$fixtures/yolo_rows.onnx" --input images:1x64x64x3 --yolo diagonal -o "$work/x.bin"
    expect 2 "give no --output" -- "$tool" pack --onnx "$fixtures/yolo_rows.onnx" \
        --input images:1x64x64x3 --yolo rows --output scores:1x6x4 -o "$work/x.bin"
    expect 2 "--classes selects classes of a --yolo output" -- "$tool" pack \
        --onnx "$fixtures/tiny_detect.onnx" --input images:1x16x16x3 --output scores:1x16x3 \
        --output boxes:1x16x1x4 --classes 1 -o "$work/x.bin"
    expect 2 "batch dimension" -- "$tool" pack --onnx "$fixtures/yolo_rows.onnx" --implicit-batch \
        --input images:64x64x3 --yolo rows -o "$work/x.bin"
    expect 1 "trial run at batch 1 failed" -- "$tool" pack --onnx "$fixtures/yolo_rows.onnx" \
        --input images:1x64x64x3 --yolo rows=nothere -o "$work/x.bin"
    # tiny_detect's scores (batch x 16 x 3) have no room for objectness and a class.
    expect 1 "has shape 1x16x3 at batch 1; --yolo rows expects batch x N x \(5 \+ classes\)" -- \
        "$tool" pack --onnx "$fixtures/tiny_detect.onnx" --input images:1x16x16x3 \
        --yolo rows=scores -o "$work/x.bin"
    [ ! -e "$work/x.bin" ] || fail "a refused pack wrote a file"
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo PASS
