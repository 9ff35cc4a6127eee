#!/usr/bin/env bash
# Throughput of `quarrow analyze` over the 1080p demo scenes with 1, 2, 4 and 8 pipelines
# (--jobs), and with the default choice: images per second, median of 3 runs each, the runs
# of the settings taking turns so that a change in the machine's load hits them alike.
#   scripts/bench-jobs.sh [BUILD_DIR] [COPIES]   (default: build, 4 copies of the 16 scenes)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
copies=${2:-4}
tool=$build/bin/quarrow
[ -x "$tool" ] || { echo "bench-jobs: build $tool first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for i in $(seq 1 "$copies"); do
    for f in data/demo/scene_*.jpg; do
        ln -s "$PWD/$f" "$work/c${i}_$(basename "$f")"
    done
done
images=$(ls "$work" | wc -l)
settings=(1 2 4 8 default)
declare -A times
for run in 1 2 3; do
    for s in "${settings[@]}"; do
        start=$(date +%s.%N)
        args=()
        if [ "$s" != default ]; then args=(--jobs "$s"); fi
        "$tool" analyze --no-progress "${args[@]}" --engine-dir data/demo "$work" > /dev/null 2>&1 || true
        end=$(date +%s.%N)
        times["$s"]+="$(echo "$end - $start" | bc) "
    done
done
echo "quarrow analyze, $images images of 1920x1080, $(nproc) cores; images/s, median of 3 (range)"
for s in "${settings[@]}"; do
    read -r -a t <<< "${times[$s]}"
    sorted=$(printf '%s\n' "${t[@]}" | sort -g)
    median=$(echo "$sorted" | sed -n 2p)
    fastest=$(echo "$sorted" | sed -n 1p)
    slowest=$(echo "$sorted" | sed -n 3p)
    label=$([ "$s" = default ] && echo "default" || echo "--jobs $s")
    printf '  %-10s %7.1f  (%.1f - %.1f)\n' "$label" "$(echo "$images / $median" | bc -l)" \
        "$(echo "$images / $slowest" | bc -l)" "$(echo "$images / $fastest" | bc -l)"
done
