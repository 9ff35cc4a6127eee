#!/usr/bin/env bash
# Quick start: installs the dependencies, builds everything `cmake --install` installs (the
# library, the quarrow tool, quarrow-engine, the sample engines, the Python module), runs
# the whole analysis on bundled images with bundled engines (the small demo models in
# data/demo/ when they are there, else the generated sample images with recorded engines),
# shows one line per image, saves the JSON Lines and annotated images into out/demo/ and
# scores the demo run against data/demo/truth.tsv.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --demo
jobs=${QUARROW_JOBS:-$(nproc)}
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j"$jobs" --target quarrow_install_set > build/demo-build.log ||
    { tail -n 40 build/demo-build.log; exit 1; }

if [ -f data/demo/vehicle.engine ]; then
    engines=data/demo
    images=data/demo
    about="small networks trained on synthetic street scenes (data/demo/)"
else
    engines=build/share/quarrow/samples/engines
    images=build/share/quarrow/samples/images
    about="recorded engines that replay fixed outputs laid out for these sample images"
fi
out=out/demo
mkdir -p "$out"
echo "Engines: $about"
echo "== quarrow analyze --engine-dir $engines --draw $out --output $out/analyze.jsonl $images"
# One line per image and a summary here; the JSON Lines go to the file.
build/bin/quarrow analyze --engine-dir "$engines" --draw "$out" --output "$out/analyze.jsonl" \
    "$images"
if [ "$engines" = data/demo ]; then
    echo "== scripts/score-run.py --truth data/demo/truth.tsv $out/analyze.jsonl"
    /usr/bin/python3 scripts/score-run.py --truth data/demo/truth.tsv "$out/analyze.jsonl"
fi
