#pragma once
// Compile-only declarations shaped like TensorRT 8.6 (see ../README.md).
#define NV_TENSORRT_MAJOR 8
#define NV_TENSORRT_MINOR 6
#define NV_TENSORRT_PATCH 1
#define NV_TENSORRT_BUILD 6
