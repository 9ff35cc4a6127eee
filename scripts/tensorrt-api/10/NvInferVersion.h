#pragma once
// Compile-only declarations shaped like TensorRT 10.x (see ../README.md).
#define NV_TENSORRT_MAJOR 10
#define NV_TENSORRT_MINOR 16
#define NV_TENSORRT_PATCH 0
#define NV_TENSORRT_BUILD 1
