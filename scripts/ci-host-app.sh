#!/usr/bin/env bash
# Proves the installed package: installs the built tree into a temporary prefix, builds
# examples/host_app against it with CMake (find_package) and with pkg-config, runs both
# and the installed quarrow tool on the installed sample data.
#   scripts/ci-host-app.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${QUARROW_JOBS:-$(nproc)}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" > "$tmp/install.log"

echo "== host app with find_package(quarrow)"
cmake -S examples/host_app -B "$tmp/host" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Werror > "$tmp/host-configure.log"
cmake --build "$tmp/host" -j"$jobs" > "$tmp/host-build.log" || { cat "$tmp/host-build.log"; exit 1; }

echo "== host app with pkg-config"
pc=$(find "$prefix" -name quarrow.pc -print -quit)
libdir=$(dirname "$(dirname "$pc")")
PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --exists --print-errors quarrow
# shellcheck disable=SC2046
c++ -Wall -Wextra -Werror -o "$tmp/host_app_pc" examples/host_app/main.cpp \
    $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs quarrow) -Wl,-rpath,"$libdir"

# The README's example, exactly as written there: its CMakeLists.txt and main.cpp are the
# first cmake and cpp blocks of "Using the library from CMake".
echo "== the README's C++ example"
mkdir -p "$tmp/readme"
readme_block() {
    awk -v lang="$1" '
        /^## Using the library from CMake/ { inside = 1; next }
        inside && /^## / { exit }
        inside && !done && $0 == "```" lang { copying = 1; next }
        copying && $0 == "```" { copying = 0; done = 1; next }
        copying { print }
    ' README.md
}
readme_block cmake > "$tmp/readme/CMakeLists.txt"
readme_block cpp > "$tmp/readme/main.cpp"
test -s "$tmp/readme/CMakeLists.txt" && test -s "$tmp/readme/main.cpp"
cmake -S "$tmp/readme" -B "$tmp/readme/build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" > "$tmp/readme-configure.log" ||
    { cat "$tmp/readme-configure.log"; exit 1; }
cmake --build "$tmp/readme/build" -j"$jobs" > "$tmp/readme-build.log" ||
    { cat "$tmp/readme-build.log"; exit 1; }
# And through pkg-config, as the README says for a prefix outside the system's paths.
# shellcheck disable=SC2046
c++ -Wall -Wextra -Werror -o "$tmp/readme/my_app_pc" "$tmp/readme/main.cpp" \
    $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs quarrow) \
    -Wl,-rpath,"$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --variable=libdir quarrow)"

samples=$prefix/share/quarrow/samples
if [ ! -d "$samples" ]; then
    echo "no sample engines in this build (they are CPU engines); built only"
    exit 0
fi
for app in "$tmp/host/host_app" "$tmp/host_app_pc"; do
    echo "== $app"
    "$app" "$samples/engines" "$samples/images/street_01.jpg" | tee "$tmp/out.txt"
    grep -q '^vehicle car' "$tmp/out.txt"
    grep -q '^plate 京A12345 (blue)' "$tmp/out.txt"
done

for app in "$tmp/readme/build/my_app" "$tmp/readme/my_app_pc"; do
    echo "== $app"
    run=$tmp/readme/run
    rm -rf "$run" && mkdir -p "$run"
    cp "$samples/engines/vehicle.engine" "$run/vehicle.engine"
    cp "$samples/images/street_01.jpg" "$run/frame.jpg"
    (cd "$run" && "$app") | tee "$tmp/out.txt"
    grep -q '^car ' "$tmp/out.txt"
    # Without the image it must fail and say so, not print nothing and succeed.
    rm "$run/frame.jpg"
    if (cd "$run" && "$app") 2> "$tmp/err.txt"; then
        echo "$app succeeded without frame.jpg"
        exit 1
    fi
    grep -q 'frame.jpg' "$tmp/err.txt"
done

echo "== installed quarrow tool"
"$prefix/bin/quarrow" analyze --no-progress --engine-dir "$samples/engines" "$samples/images" \
    > "$tmp/analyze.jsonl"
test "$(wc -l < "$tmp/analyze.jsonl")" -eq 3
grep -q '"text":"京A12345"' "$tmp/analyze.jsonl"

module=$(find "$prefix" -name '_quarrow*.so' -print -quit)
if [ -n "$module" ]; then
    echo "== installed Python package"
    site=$(dirname "$(dirname "$module")")
    (cd "$tmp" && PYTHONPATH=$site /usr/bin/python3 -c '
import sys, quarrow
records = [quarrow.dumps(r) for r in
           quarrow.Analyzer(sys.argv[1]).analyze_file(sys.argv[2])]
assert len(records) == 1 and "\"text\":\"京A12345\"" in records[0], records
assert quarrow.__file__.startswith(sys.argv[3]), quarrow.__file__
' "$samples/engines" "$samples/images/street_01.jpg" "$site" > "$tmp/python.txt") ||
        { cat "$tmp/python.txt"; exit 1; }
    echo "installed Python package OK"
fi
echo "installed package OK"
