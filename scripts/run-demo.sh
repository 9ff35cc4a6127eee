#!/usr/bin/env bash
# Quick start: installs the dependencies, builds the library, the quarrow tool and
# quarrow-engine (the README's next steps use it), and runs the whole analysis on bundled
# images with bundled engines: the small demo models in data/demo/ when they are there,
# else the generated sample images with recorded engines. Prints JSON Lines and writes
# annotated images into out/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --demo
jobs=${QUARROW_JOBS:-$(nproc)}
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j"$jobs" --target quarrow_cli quarrow-engine quarrow_samples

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
echo
echo "Engines: $about"
echo "== quarrow analyze --engine-dir $engines --draw $out $images"
build/bin/quarrow analyze --engine-dir "$engines" --draw "$out" "$images" \
    | tee "$out/analyze.jsonl"
echo
echo "JSON Lines saved in $out/analyze.jsonl, annotated images in $out/"
echo "Tools: build/bin/quarrow, build/tools/quarrow-engine/quarrow-engine"
