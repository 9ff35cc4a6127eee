#!/usr/bin/env bash
# Compiles the runner, model and utility sources as the tensorrt build would: against the
# CUDA toolkit's own cuda_runtime_api.h (when the toolkit headers are on this machine) and
# a TensorRT-7-shaped NvInfer.h. The machine has no TensorRT, so our declarations of the
# 7.2 subset stand in for that header; the check proves that no model or runner code
# depends on anything only the CPU layer offers.
set -euo pipefail
cd "$(dirname "$0")/.."
cuda_include=""
for dir in "${CUDA_HOME:-}/include" /usr/local/cuda/include /usr/include; do
    if [ -f "$dir/cuda_runtime_api.h" ]; then cuda_include=$dir; break; fi
done
if [ -z "$cuda_include" ]; then
    echo "check-tensorrt-sources: no CUDA toolkit headers found; skipped"
    exit 0
fi
opencv_cflags=$(pkg-config --cflags opencv4)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/trt" "$work/gen/quarrow"
grep -v '#include <quarrow/export.h>' platform/cpu/NvInfer.h | sed 's/QUARROW_EXPORT //' > "$work/trt/NvInfer.h"
cat > "$work/gen/quarrow/export.h" <<'EOH'
#pragma once
#define QUARROW_EXPORT __attribute__((visibility("default")))
#define QUARROW_NO_EXPORT __attribute__((visibility("hidden")))
#define QUARROW_DEPRECATED __attribute__((__deprecated__))
EOH
sed 's/@QUARROW_PLATFORM_CPU@/0/; s/@PROJECT_VERSION_[A-Z]*@/0/' cmake/config.h.in > "$work/gen/quarrow/config.h"
for d in models util platform; do ln -s "$PWD/$d" "$work/gen/quarrow/$d"; done
status=0
for f in models/*.cpp models/detail/*.cpp util/*.cpp; do
    g++ -std=c++17 -fsyntax-only -Wall -Wextra -Werror -I"$work/gen" -I"$work/trt" \
        -I"$cuda_include" $opencv_cflags "$f" || status=1
done
if [ $status -eq 0 ]; then
    echo "check-tensorrt-sources: models and utilities compile against $cuda_include/cuda_runtime_api.h"
fi
exit $status
