#!/usr/bin/env bash
# The tensorrt build without TensorRT: what can be checked on a machine that has the CUDA
# toolkit's headers and runtime but no GPU and no TensorRT.
#
# 1. The runner and model sources compile, with -Wall -Wextra -Werror, against the CUDA
#    toolkit's own cuda_runtime_api.h and our compile-only declarations of each TensorRT
#    API generation (scripts/tensorrt-api/: 7.2, 8.6, 10.x, 11.x), included as system
#    headers as the CMake build includes them; the utilities once. A plain -I include of
#    the 7.2 declarations must fail (its inline code uses a deprecated member).
# 2. The tensorrt CMake configuration configures against a fake TensorRT tree of each
#    generation (the declarations and a stub libnvinfer.so.N / libnvinfer_plugin.so.N),
#    reports the version it found, and refuses a tree whose library has another major.
#    For 7 it builds the runner's object with -Werror (system includes); for 11 the whole
#    library, installs it, builds the host application against the installed package
#    (CMake and pkg-config), and runs it: with no GPU every front end must fail cleanly
#    ("ret == 0").
#
#   scripts/check-tensorrt-sources.sh [--sources-only]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
api=$root/scripts/tensorrt-api
jobs=${QUARROW_JOBS:-$(nproc)}
cuda_root=""
for dir in "${CUDA_HOME:-}" /usr/local/cuda /usr; do
    if [ -n "$dir" ] && [ -f "$dir/include/cuda_runtime_api.h" ]; then cuda_root=$dir; break; fi
done
if [ -z "$cuda_root" ]; then
    echo "check-tensorrt-sources: no CUDA toolkit headers found; skipped"
    exit 0
fi
cuda_include=$cuda_root/include
opencv_cflags=$(pkg-config --cflags opencv4)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- 1. sources against each generation's declarations --------------------------------
mkdir -p "$work/gen/quarrow"
cat > "$work/gen/quarrow/export.h" <<'EOH'
#pragma once
#define QUARROW_EXPORT __attribute__((visibility("default")))
#define QUARROW_NO_EXPORT __attribute__((visibility("hidden")))
#define QUARROW_DEPRECATED __attribute__((__deprecated__))
EOH
sed 's/@QUARROW_PLATFORM_CPU@/0/; s/@PROJECT_VERSION_[A-Z]*@/0/' cmake/config.h.in > "$work/gen/quarrow/config.h"

compile() {
    local generation=$1 file=$2
    shift 2
    g++ -std=c++17 -fsyntax-only -Wall -Wextra -Werror -DQUARROW_TENSORRT_PLUGINS=1 \
        -I"$root" -I"$work/gen" -isystem "$api/$generation" -isystem "$cuda_include" $opencv_cflags "$@" \
        "$file" 2>&1 | sed "s|^|[TensorRT $generation] |"
    return "${PIPESTATUS[0]}"
}
export -f compile
export root work api cuda_include opencv_cflags

list=$work/sources.txt
for g in 7 8 10 11; do
    for f in quarrow/models/*.cpp quarrow/models/detail/*.cpp; do echo "$g $f"; done
done > "$list"
for f in quarrow/util/*.cpp; do echo "11 $f"; done >> "$list"
if ! xargs -P "$jobs" -L 1 bash -c 'compile "$@"' _ < "$list"; then
    echo "check-tensorrt-sources: the sources do not compile against every generation"
    exit 1
fi
if g++ -std=c++17 -fsyntax-only -Wall -Wextra -Werror -I"$root" -I"$work/gen" -I"$api/7" \
    -isystem "$cuda_include" $opencv_cflags quarrow/models/cuda_predictor.cpp 2>/dev/null; then
    echo "check-tensorrt-sources: the 7.2 declarations no longer need system includes"
    exit 1
fi
echo "check-tensorrt-sources: runner, models and utilities compile against the 7.2, 8.6," \
     "10.x and 11.x declarations and $cuda_include/cuda_runtime_api.h"
if [ "${1:-}" = "--sources-only" ]; then
    exit 0
fi

# --- 2. the CMake configuration against fake TensorRT trees ---------------------------
# tree GENERATION LIBRARY_MAJOR: headers of GENERATION, libraries named for LIBRARY_MAJOR.
tree() {
    local g=$1 major=$2 dir=$work/tree-$1-$2
    mkdir -p "$dir/include" "$dir/lib"
    cp "$api/$g"/*.h "$dir/include/"
    for lib in nvinfer nvinfer_plugin; do
        g++ -shared -fPIC -o "$dir/lib/lib$lib.so.$major.0.0" -Wl,-soname,"lib$lib.so.$major" \
            "$api/stub.cpp"
        ln -s "lib$lib.so.$major.0.0" "$dir/lib/lib$lib.so.$major"
        ln -s "lib$lib.so.$major" "$dir/lib/lib$lib.so"
    done
    echo "$dir"
}

configure() {
    local dir=$1 build=$2
    shift 2
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQUARROW_PLATFORM=tensorrt \
        -DTENSORRT_ROOT="$dir" -DCUDAToolkit_ROOT="$cuda_root" -DQUARROW_WERROR=ON \
        -DQUARROW_BUILD_TESTS=OFF -DQUARROW_BUILD_TOOLS=OFF -DQUARROW_BUILD_BENCH=OFF \
        -DQUARROW_BUILD_FUZZ=OFF "$@"
}

for g in 7 8 10 11; do
    dir=$(tree $g $g)
    if ! configure "$dir" "$work/build-$g" > "$work/configure-$g.log" 2>&1; then
        cat "$work/configure-$g.log"
        echo "check-tensorrt-sources: the tensorrt configuration fails for TensorRT $g"
        exit 1
    fi
    grep -q "quarrow: TensorRT $g\.[0-9]*\.[0-9]* (.*libnvinfer.so) with plug-ins" \
        "$work/configure-$g.log" || {
        cat "$work/configure-$g.log"
        echo "check-tensorrt-sources: TensorRT $g was not reported"
        exit 1
    }
done
# Headers of 10 with a library of major 8: refused, naming both.
dir=$(tree 10 8)
if configure "$dir" "$work/build-mixed" > "$work/configure-mixed.log" 2>&1; then
    echo "check-tensorrt-sources: 10.x headers were accepted with libnvinfer.so.8"
    exit 1
fi
grep -q "libnvinfer.so.10 for the 10\." "$work/configure-mixed.log" || {
    cat "$work/configure-mixed.log"
    exit 1
}
echo "check-tensorrt-sources: the tensorrt configuration finds and reports 7, 8, 10 and 11," \
     "and refuses mixed majors"

# 7.2's inline code fails -Werror unless the headers are system includes: one object of
# the CMake build shows that they are.
make -C "$work/build-7" quarrow/models/cuda_predictor.cpp.o > "$work/build-7.log" 2>&1 || {
    cat "$work/build-7.log"
    echo "check-tensorrt-sources: the tensorrt build fails for TensorRT 7"
    exit 1
}
for g in 11; do
    build=$work/build-$g prefix=$work/prefix-$g
    cmake --build "$build" -j"$jobs" > "$work/build-$g.log" 2>&1 || {
        cat "$work/build-$g.log"
        echo "check-tensorrt-sources: the tensorrt build fails for TensorRT $g"
        exit 1
    }
    cmake --install "$build" --prefix "$prefix" > /dev/null
    readelf -d "$build"/libquarrow.so | grep -q "NEEDED.*libnvinfer.so.$g\]" || {
        echo "check-tensorrt-sources: libquarrow does not link libnvinfer.so.$g"
        exit 1
    }
    # The installed package: CMake and pkg-config consumers, warnings as errors.
    cmake -S examples/host_app -B "$work/host-$g" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCUDAToolkit_ROOT="$cuda_root" -DCMAKE_CXX_FLAGS=-Werror > "$work/host-$g.log" 2>&1 &&
        cmake --build "$work/host-$g" -j"$jobs" >> "$work/host-$g.log" 2>&1 || {
        cat "$work/host-$g.log"
        echo "check-tensorrt-sources: the host application does not build against TensorRT $g"
        exit 1
    }
    pc=$(find "$prefix" -name quarrow.pc -print -quit)
    # shellcheck disable=SC2046
    c++ -Wall -Wextra -Werror -o "$work/host-pc-$g" examples/host_app/main.cpp \
        $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs quarrow) -lopencv_imgcodecs \
        -Wl,-rpath,"$(dirname "$(dirname "$pc")")"
    image=$work/frame.ppm
    printf 'P6\n4 4\n255\n' > "$image"
    head -c 48 /dev/zero >> "$image"
    for app in "$work/host-$g/host_app" "$work/host-pc-$g"; do
        status=0
        # The fake tree is not on the loader's path, as an installed TensorRT would be.
        LD_LIBRARY_PATH="$work/tree-$g-$g/lib:$cuda_root/lib64${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
            "$app" "$work" "$image" > "$work/run.out" 2>&1 || status=$?
        if [ "$status" -ne 1 ] || ! grep -q 'ret == 0' "$work/run.out"; then
            cat "$work/run.out"
            echo "check-tensorrt-sources: $app did not fail cleanly without a GPU"
            exit 1
        fi
    done
done
echo "check-tensorrt-sources: the runner built with -Werror against TensorRT 7; the library" \
     "built, installed and consumed against TensorRT 11; without a GPU the front ends fail" \
     "with \"ret == 0\""
