#pragma once
// Compile-only declarations shaped like the TensorRT 7.2 plug-in library (see ../README.md).
#include "NvInfer.h"
extern "C" bool initLibNvInferPlugins(void* logger, const char* libNamespace);
