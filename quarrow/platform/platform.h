#pragma once

// The one boundary to the inference runtime and the GPU runtime. Models and front ends
// include this header, never a vendor header directly.

#include <quarrow/config.h>

#if QUARROW_PLATFORM_CPU
#include <quarrow/platform/cpu/NvInfer.h>
#include <quarrow/platform/cpu/cuda_runtime_api.h>
#else
#include <NvInfer.h>
#include <cuda_runtime_api.h>
#endif

namespace quarrow {
namespace platform {

// Where "device" allocations are plain host memory (the CPU layer), a model writes its
// input straight into the input binding and skips the upload copy; on a GPU it fills a
// host buffer and uploads it. The calls into the runtime are the same either way.
constexpr bool kDeviceMemoryIsHost = QUARROW_PLATFORM_CPU != 0;

}  // namespace platform
}  // namespace quarrow
