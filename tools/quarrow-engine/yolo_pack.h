#pragma once

// 'pack --yolo': an exported YOLO-style detector as a detection engine. The network's raw
// output is decoded inside the engine into the scores and boxes bindings that the
// detection model reads.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <quarrow/platform/cpu/engine_file.h>

// A malformed --yolo or --classes, or classes the network does not have.
struct YoloUsageError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// layoutArg: "rows" or "columns", optionally "=NETWORK_OUTPUT" (default defaultOutput). desc holds
// the input binding, max batch, input adaptation and model bytes and no output binding.
// A trial run at the max batch (and at batch 1) reads the raw output's shape, from which
// the candidate and class counts follow; then the output bindings "scores" (batch x N x K)
// and "boxes" (batch x N x 1 x 4) and the decode section are added. classes selects and
// orders the kept classes (empty: all). Returns a one-line description of the decoding.
// Throws YoloUsageError, or std::runtime_error when the network does not run or its
// output does not fit the layout (also when it reads as the other layout: more classes
// than candidates).
std::string addYoloDecode(quarrow::cpu::EngineDesc& desc, const std::string& layoutArg,
                          const std::vector<uint32_t>& classes, const std::string& defaultOutput);
