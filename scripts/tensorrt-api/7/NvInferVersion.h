#pragma once
// Compile-only declarations shaped like TensorRT 7.2 (see ../README.md).
#define NV_TENSORRT_MAJOR 7
#define NV_TENSORRT_MINOR 2
#define NV_TENSORRT_PATCH 1
#define NV_TENSORRT_BUILD 6
