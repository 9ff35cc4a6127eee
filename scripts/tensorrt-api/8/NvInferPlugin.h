#pragma once
// Compile-only declarations shaped like the TensorRT 8.6 plug-in library (see ../README.md).
#include "NvInfer.h"
extern "C" bool initLibNvInferPlugins(void* logger, char const* libNamespace) noexcept;
