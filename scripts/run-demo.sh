#!/usr/bin/env bash
# Quick start: installs the dependencies, builds the library and the quarrow tool, and
# runs the whole analysis on the bundled sample images with the bundled sample engines.
# Prints JSON Lines and writes annotated images into out/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=${QUARROW_JOBS:-$(nproc)}
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j"$jobs" --target quarrow_cli quarrow_samples
samples=build/share/quarrow/samples
out=out/demo
mkdir -p "$out"
echo
echo "== quarrow analyze --engine-dir $samples/engines --draw $out $samples/images"
build/bin/quarrow analyze --engine-dir "$samples/engines" --draw "$out" "$samples/images" \
    | tee "$out/analyze.jsonl"
echo
echo "JSON Lines saved in $out/analyze.jsonl, annotated images in $out/:"
ls "$out"
