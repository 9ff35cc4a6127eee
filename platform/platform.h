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
