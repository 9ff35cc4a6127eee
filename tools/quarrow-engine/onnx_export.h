#pragma once

// 'export-onnx': the ONNX network of a CPU engine with the engine's own steps built into
// the graph, so that its input and outputs are exactly the engine's bindings (for building
// a TensorRT engine from it).

#include <cstdint>
#include <string>
#include <vector>

#include <quarrow/platform/cpu/engine_file.h>

#include "onnx_normalize.h"

// The exported model: the engine's network, preceded by the input adaptation ((x - mean)
// * scale, NHWC -> NCHW) and followed by a reshape of each output to its binding, or by
// the YOLO decode into "scores" and "boxes". Inputs the opset carries as inputs (Split
// sizes, ...) are restored from the attribute form 'pack' gives OpenCV, and the result
// passes the ONNX checker. The input's batch is "batch" for a dynamic-batch engine.
// A network that 'pack' rewrote for one item of a larger fixed batch appears once per item.
// Throws OnnxModelError for an engine that has no network (recorded), an implicit batch,
// a dynamic batch whose network was rewritten for one item, or a network the checker
// refuses.
std::vector<uint8_t> exportEngineOnnx(const quarrow::cpu::EngineDesc& desc);
