#!/usr/bin/env bash
# Regenerates the bundled sample engines from the tiny ONNX networks of
# tests/fixtures/make_onnx_fixtures.py.
# Usage: make_sample_engines.sh QUARROW_ENGINE_TOOL [PYTHON] [OUTPUT_DIR]
# From a build folder: cmake --build build --target quarrow_sample_engines
set -euo pipefail
tool=$1
python=${2:-/usr/bin/python3}
here=$(cd "$(dirname "$0")" && pwd)
out=${3:-$here}
root=$(cd "$here/../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$python" "$root/tests/fixtures/make_onnx_fixtures.py" "$work"

# Detection layout: input 1x16x16x3 (RGB values 0..255), scores 1x16x3, boxes 1x16x1x4.
"$tool" pack --onnx "$work/tiny_detect.onnx" --input images:1x16x16x3 \
    --output scores:1x16x3 --output boxes:1x16x1x4 -o "$out/tiny_detect.engine"
# Classification layout: input 1x8x8x3, output 1x4.
"$tool" pack --onnx "$work/tiny_class.onnx" --input input:1x8x8x3 \
    --output output=logits:1x4 -o "$out/tiny_class.engine"
# Feature layout: input 1x3x8x8 (planar), output 1x8.
"$tool" pack --onnx "$work/tiny_feature.onnx" --input input:1x3x8x8 \
    --output output=feature:1x8 -o "$out/tiny_feature.engine"
