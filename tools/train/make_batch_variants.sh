#!/usr/bin/env bash
# Writes batch variants of the demonstration plate and character engines into
# data/demo/batch4/: the same networks as data/demo/plate.engine and char.engine (exported
# back to ONNX, given a dynamic batch dimension and packed again) with a dynamic batch of
# 1 to 4, so that a frame's vehicle crops and plate crops go through each engine in as few
# runs as that allows. Their reads equal those of the batch-1 engines (tests check it).
# Rerun it after train_all.sh has replaced the demo engines.
#
#   tools/train/make_batch_variants.sh [BATCH]      (default 4, written to data/demo/batch4)
#
# Needs a built quarrow-engine (QUARROW_ENGINE_TOOL, default build/tools/quarrow-engine/)
# and /usr/bin/python3 with python3-onnx and python3-numpy.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
batch=${1:-4}
case "$batch" in
'' | *[!0-9]* | 0 | 1)
    echo "batch must be a whole number above 1, got '$batch'" >&2
    exit 2
    ;;
esac
tool=${QUARROW_ENGINE_TOOL:-$root/build/tools/quarrow-engine/quarrow-engine}
py=/usr/bin/python3
demo=$root/data/demo
out=$demo/batch$batch
if [ ! -x "$tool" ]; then
    echo "quarrow-engine not found at $tool: cmake --build build --target quarrow-engine" >&2
    exit 1
fi
if ! "$py" -c "import onnx, numpy" 2>/dev/null; then
    echo "needs: apt-get install python3-onnx python3-numpy" >&2
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

for name in plate char; do
    engine=$demo/$name.engine
    # Binding lines of `info`: "  0 input  NAME 1xHxWx3 float32", "  1 output NAME DIMS ...".
    # The batch-1 dims become batch-N dims; outputs keep their binding order.
    args=()
    while read -r _ kind bname dims _; do
        case "$dims" in
        1x*) ;;
        *)
            echo "$engine: binding '$bname' has dims '$dims', expected a batch of 1" >&2
            exit 1
            ;;
        esac
        if [ "$kind" = input ]; then
            args+=(--input "$bname:$batch${dims#1}")
        else
            args+=(--output "$bname:$batch${dims#1}")
        fi
    done < <("$tool" info "$engine" | grep -E '^ +[0-9]+ (input|output) ')
    if [ "${#args[@]}" -ne 6 ]; then
        echo "$engine: expected one input and two output bindings" >&2
        exit 1
    fi
    "$tool" export-onnx "$engine" -o "$work/$name.onnx"
    "$py" "$root/scripts/onnx-dynamic-batch.py" "$work/$name.onnx" -o "$work/$name-dynamic.onnx"
    "$tool" pack --onnx "$work/$name-dynamic.onnx" "${args[@]}" --dynamic-batch \
        -o "$out/$name.engine"
done
