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
    # The decode, and the network's batch: the rewritten network runs one item at a time.
    expect 0 "2 extra sections" -- "$tool" info "$work/rows.bin"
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
    expect 2 "--yolo: the network has no output 'nothere'; its outputs are 'output0' \(\?x6x9\)" -- \
        "$tool" pack --onnx "$fixtures/yolo_rows.onnx" \
        --input images:1x64x64x3 --yolo rows=nothere -o "$work/x.bin"
    # tiny_detect's scores (batch x 16 x 3) have no room for objectness and a class.
    expect 1 "has shape 1x16x3 at batch 1; --yolo rows expects batch x N x \(5 \+ classes\)" -- \
        "$tool" pack --onnx "$fixtures/tiny_detect.onnx" --input images:1x16x16x3 \
        --yolo rows=scores -o "$work/x.bin"
    [ ! -e "$work/x.bin" ] || fail "a refused pack wrote a file"
    ;;
yolo-exports)
    # The committed exports of tests/fixtures/make_yolo_fixtures.py.
    exports="$(dirname "$0")/../data/yolo"
    common=(--scale 0.003921569 -o "$work/x.bin")
    # NCHW as the network declares it: the detection front ends would refuse the binding.
    expect 2 "read an input binding batch x H x W x 3: it reads as NCHW; declare images:1x64x64x3:nhwc" -- \
        "$tool" pack --onnx "$exports/yolov5_op12.onnx" --input images:1x3x64x64 --yolo rows "${common[@]}"
    # An NHWC binding for an NCHW network without ':nhwc'.
    expect 2 "network input 'images' is 1x3x64x64, the binding feeds it 1x64x64x3; the binding is NHWC: add ':nhwc'" -- \
        "$tool" pack --onnx "$exports/yolov5_op12.onnx" --input images:1x64x64x3 --yolo rows "${common[@]}"
    expect 2 "--input: the network's input is 'images', not 'image'" -- \
        "$tool" pack --onnx "$exports/yolov5_op12.onnx" --input image:1x64x64x3:nhwc --yolo rows "${common[@]}"
    expect 2 "--scale must be a finite number" -- "$tool" pack --onnx "$exports/yolov5_op12.onnx" \
        --input images:1x64x64x3:nhwc --yolo rows --scale nan -o "$work/x.bin"
    # Rows declared for a columns output and the reverse.
    expect 1 "'output0' of shape 1x12x84 read as rows gives 12 candidates of 79 classes; it reads as columns \(84 candidates\): use --yolo columns" -- \
        "$tool" pack --onnx "$exports/yolov8_op12.onnx" --input images:1x64x64x3:nhwc --yolo rows "${common[@]}"
    expect 1 "'output0' of shape 1x252x13 read as columns gives 13 candidates of 248 classes; it reads as rows \(252 candidates\): use --yolo rows" -- \
        "$tool" pack --onnx "$exports/yolov5_op12.onnx" --input images:1x64x64x3:nhwc --yolo columns "${common[@]}"
    [ ! -e "$work/x.bin" ] || fail "a refused pack wrote a file"
    expect 0 "dynamic batch 1..4" -- "$tool" pack --onnx "$exports/yolov8_dynbatch.onnx" \
        --input images:4x64x64x3:nhwc --yolo columns --dynamic-batch "${common[@]}"
    expect 0 "0 input  images -1x64x64x3 float32, profile 1x64x64x3 .. 4x64x64x3" -- "$tool" info "$work/x.bin"
    expect 2 "--dynamic-batch needs bindings with a batch dimension" -- "$tool" pack \
        --onnx "$fixtures/tiny_feature.onnx" --implicit-batch --input input:3x8x8 \
        --output feature:8x1x1 --dynamic-batch -o "$work/y.bin"
    rm -f "$work/x.bin"
    # The only output is the raw one, whatever its name (the v6.1 layout calls it 'output').
    expect 0 "decoding 'output' \(rows, 252 candidates, 8 classes\)" -- \
        "$tool" pack --onnx "$exports/yolov5_v61.onnx" --input images:1x64x64x3:nhwc --yolo rows "${common[@]}"
    # --explain names the passes that changed something; --no-normalize hands OpenCV the file.
    expect 0 "normalise: inputs-to-attributes \(1\)
    Split '/detect/Split': split \[64,8\]" -- \
        "$tool" pack --onnx "$exports/yolov8_op17.onnx" --input images:1x64x64x3:nhwc --yolo columns --explain "${common[@]}"
    expect 0 "normalise: expand-constants" -- \
        "$tool" pack --onnx "$exports/yolov8_op17.onnx" --input images:1x64x64x3:nhwc --yolo columns --explain "${common[@]}"
    expect 1 "trial run at batch 1 failed: OpenCV cannot load the ONNX network" -- \
        "$tool" pack --onnx "$exports/yolov8_op17.onnx" --input images:1x64x64x3:nhwc --yolo columns --no-normalize "${common[@]}"
    # The rewritten network, written out, is one OpenCV takes as it is.
    expect 0 "wrote" -- "$tool" pack --onnx "$exports/yolov8_op17.onnx" --input images:1x64x64x3:nhwc \
        --yolo columns --normalized-onnx "$work/n.onnx" "${common[@]}"
    expect 0 "decoding 'output0' \(columns, 84 candidates, 8 classes\)" -- "$tool" pack \
        --onnx "$work/n.onnx" --input images:1x64x64x3:nhwc --yolo columns --no-normalize "${common[@]}"
    expect 0 "normalise: off \(--no-normalize\)" -- "$tool" pack --onnx "$fixtures/yolo_rows.onnx" \
        --input images:1x64x64x3 --yolo rows --no-normalize --explain -o "$work/x.bin"
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo PASS
