#!/usr/bin/env bash
# Runs one benchmark program from two builds side by side and prints the median CPU time of
# each benchmark in both and the ratio after / before.
#   bench/compare_builds.sh BEFORE_BINARY AFTER_BINARY [rounds (default 4)]
# The two binaries run alternately, round after round and first in turn, so that load on
# the machine falls on both alike; each round is one run of every benchmark.
set -euo pipefail
before=$1
after=$2
rounds=${3:-4}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
run() {
    "$1" --benchmark_format=json --benchmark_out="$out/$2.$3.json" >/dev/null 2>&1
}
for r in $(seq 1 "$rounds"); do
    # Which one goes first alternates: the second of a pair runs on a warmer, busier machine.
    if ((r % 2)); then
        run "$before" before "$r"
        run "$after" after "$r"
    else
        run "$after" after "$r"
        run "$before" before "$r"
    fi
done
/usr/bin/python3 - "$out" "$rounds" <<'PY'
import json, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
def times(side):
    t = {}
    for r in range(1, rounds + 1):
        for b in json.load(open(f"{out}/{side}.{r}.json"))["benchmarks"]:
            if not b.get("error_occurred") and b["cpu_time"] > 0:  # skipped ones have no time
                t.setdefault(b["name"], []).append(b["cpu_time"])
    return {k: statistics.median(v) for k, v in t.items()}
before, after = times("before"), times("after")
print(f"{'benchmark':44} {'before':>10} {'after':>10} {'after/before':>13}")
for name in after:
    if name in before:
        print(f"{name:44} {before[name]:10.4g} {after[name]:10.4g} {after[name] / before[name]:13.3f}")
    else:
        print(f"{name:44} {'-':>10} {after[name]:10.4g} {'(new)':>13}")
PY
