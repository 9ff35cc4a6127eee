#!/usr/bin/env bash
# Trains the demonstration models from synthetic images, checks every export through
# OpenCV against PyTorch, packs the engines into data/demo/ (and the batch variants of the
# plate and character engines into data/demo/batch4/), renders the bundled scenes
# and the held-out test data, evaluates the engines on held-out images through the
# quarrow command and writes the manifest. A developer command, not part of CI. Steps
# and seeds are fixed and every training set is drawn in seeded chunks, so the result
# does not depend on the core count (beyond the order of float sums).
# QUARROW_TRAIN_JOBS=3 runs three trainings side by side, QUARROW_TRAIN_THREADS (default
# 2) threads each, each drawing its images with QUARROW_TRAIN_WORKERS (default 4)
# processes. QUARROW_TRAIN_KEEP=1 keeps the engine (and manifest record) of a model
# whose training record is missing. estimate_time.py says how long the trainings take on
# the cores it may use (run it under taskset) without running them.
#
# Needs /usr/bin/python3 with the packages of `scripts/install-deps.sh --train` (PyTorch,
# ONNX, OpenCV, PIL, the fonts and the wallpaper packages whose photographs are the
# backgrounds) and a built quarrow-engine.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root/tools/train"
py=/usr/bin/python3
export QUARROW_TRAIN_OUT=${QUARROW_TRAIN_OUT:-$root/build/train}
export QUARROW_TRAIN_THREADS=${QUARROW_TRAIN_THREADS:-2}
jobs=${QUARROW_TRAIN_JOBS:-1}
tool=${QUARROW_ENGINE_TOOL:-$root/build/tools/quarrow-engine/quarrow-engine}

if [ ! -x "$tool" ]; then
    echo "quarrow-engine not found at $tool: cmake --build build --target quarrow-engine" >&2
    exit 1
fi
if ! "$py" -c "import cv2, numpy, onnx, PIL, pytest, torch" 2>/dev/null ||
    ! "$py" -c "import plates, photos; photos.load(photos.TRAIN_SOURCES); plates.check_fonts()" 2>/dev/null; then
    echo "needs the training packages: bash scripts/install-deps.sh --train" >&2
    exit 1
fi
# the drawing code's quick paths must draw what the plain ones would, and the rounded
# float32 convolutions compute what the bfloat16 ones do; the evaluation sorts its misreads
# as it says and composes its scenes as the bundled ones
"$py" -m pytest -q -p no:cacheprovider test_drawing.py test_bf16.py test_evaluate.py
mkdir -p "$QUARROW_TRAIN_OUT"
start=$(date +%s)
printf '%s\n' "train_chars.py" "train_scene_detectors.py plate" "train_scene_detectors.py vehicle" \
    "train_scene_detectors.py scanner" "train_classifiers.py color" "train_classifiers.py type" \
    "train_features.py" "train_region.py" |
    xargs -P "$jobs" -I{} sh -c 'log="$QUARROW_TRAIN_OUT/$(echo "{}" | tr " ." "__").log"
        echo "training: {}"
        "$0" {} > "$log" 2>&1 || { echo "failed: {} (see $log)" >&2; exit 255; }' "$py"
trained=$(( $(date +%s) - start ))
echo "trained in $trained s"
"$py" pack.py "$tool"
# the batch variants of the plate and character engines, from the networks just packed
QUARROW_ENGINE_TOOL="$tool" bash make_batch_variants.sh
"$py" make_scenes.py
"$py" make_heldout_glyphs.py
"$py" evaluate_demo.py
quarrow=${QUARROW_TOOL:-$root/build/bin/quarrow}
if [ -x "$quarrow" ]; then
    "$py" evaluate_heldout.py --quarrow "$quarrow" --json "$QUARROW_TRAIN_OUT/heldout.json"
fi
# the run's own time, which make_manifest.py records next to the estimates
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
"$py" - "$jobs" "$trained" "$(( $(date +%s) - start ))" "$(nproc)" "$commit" <<'PY'
import json, os, sys
from common import cpu_name
jobs, trained, total, cores = (int(v) for v in sys.argv[1:5])
rec = dict(jobs=jobs, threads=int(os.environ["QUARROW_TRAIN_THREADS"]),
           workers=int(os.environ.get("QUARROW_TRAIN_WORKERS", "4")), cores=cores, cpu=cpu_name(),
           commit=sys.argv[5], training_seconds=trained, seconds=total)
with open(os.path.join(os.environ["QUARROW_TRAIN_OUT"], "train_all_time.json"), "w") as f:
    json.dump(rec, f, indent=1)
PY
"$py" make_manifest.py
