#!/usr/bin/env bash
# Installs dependencies, then builds and tests, each in its own build folder:
#   (first)     clang-format check of every tracked C++ file
#   build       plain build with -Werror: every test, plus the fuzz corpora replayed; then
#               the runner and model sources compiled against the CUDA toolkit's header
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer (LeakSanitizer on): every test
#               (the Python tests with the sanitizer runtimes preloaded, leaks unreported)
#   build-tsan  ThreadSanitizer: the concurrency tests (ctest -L concurrency)
#   build-fuzz  clang + libFuzzer + ASan/UBSan: each fuzz target for a bounded time
# Environment: QUARROW_JOBS (default nproc), QUARROW_FUZZ_SECONDS per target (default 60,
# 0 skips the fuzzing step), QUARROW_SKIP_SANITIZERS=1 for the plain build alone.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh

jobs=${QUARROW_JOBS:-$(nproc)}
fuzz_seconds=${QUARROW_FUZZ_SECONDS:-60}
start=$SECONDS
step() { printf '\n==> %s (at %ds)\n' "$1" $((SECONDS - start)); }

step "format check"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

step "plain build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARROW_WERROR=ON -DQUARROW_BUILD_FUZZ=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

step "runner and models against the CUDA toolkit's header"
bash scripts/check-tensorrt-sources.sh

step "installed package: examples/host_app with CMake and pkg-config, the installed tool"
QUARROW_JOBS=$jobs bash scripts/ci-host-app.sh build

if [ "${QUARROW_SKIP_SANITIZERS:-0}" = 1 ]; then
    step "done (sanitizers skipped)"
    exit 0
fi

# Sanitizer builds leave -Werror to the plain build: instrumentation makes gcc report
# maybe-uninitialized inside the standard library.
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/sanitizers/tsan.supp:print_suppressions=0"

step "ASan+UBSan build"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARROW_SANITIZE="address;undefined" \
    -DQUARROW_BUILD_BENCH=OFF -DQUARROW_BUILD_FUZZ=ON -DQUARROW_BUILD_PYTHON=ON
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 1200

step "TSan build (concurrency tests)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARROW_SANITIZE=thread \
    -DQUARROW_BUILD_BENCH=OFF -DQUARROW_BUILD_TOOLS=OFF
mapfile -t tsan_targets < <(cd tests && ls test_concurrency_*.cpp 2>/dev/null | sed 's/\.cpp$//')
if [ ${#tsan_targets[@]} -gt 0 ]; then
    cmake --build build-tsan -j"$jobs" --target "${tsan_targets[@]}"
    ctest --test-dir build-tsan -L concurrency --no-tests=error --output-on-failure -j"$jobs" \
        --timeout 1200
else
    echo "no concurrency tests"
fi

if [ "$fuzz_seconds" -gt 0 ] && command -v clang++-14 >/dev/null; then
    step "libFuzzer build, ${fuzz_seconds}s per target"
    CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUARROW_BUILD_FUZZ=ON -DQUARROW_SANITIZE="address;undefined" \
        -DQUARROW_BUILD_TESTS=OFF -DQUARROW_BUILD_TOOLS=OFF -DQUARROW_BUILD_BENCH=OFF
    cmake --build build-fuzz -j"$jobs"
    for target in build-fuzz/fuzz/fuzz_*; do
        name=$(basename "$target")
        corpus=fuzz/corpus/${name#fuzz_}
        # New inputs go to a scratch folder; the committed corpus is only read.
        work=build-fuzz/work/${name#fuzz_}
        rm -rf "$work" && mkdir -p "$work"
        (cd build-fuzz/work && "$root/$target" -max_total_time="$fuzz_seconds" -timeout=30 \
            -rss_limit_mb=4096 -print_final_stats=1 "$root/$work" "$root/$corpus" \
            >"$name.log" 2>&1) || {
            tail -n 60 "build-fuzz/work/$name.log"
            echo "$name failed: the crashing input is in build-fuzz/work/"
            exit 1
        }
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "build-fuzz/work/$name.log")
        echo "$name: $runs executions, corpus $(ls "$corpus" | wc -l) seeds + $(ls "$work" | wc -l) new, no crash"
    done
fi

step "done"
