#pragma once

// The CPU build's engine container: what deserializeCudaEngine reads and what the
// quarrow-engine tool and the tests write. Little-endian, versioned; every length,
// count and dimension is checked before use. Not installed.

#include <cstdint>
#include <string>
#include <vector>

#include <quarrow/export.h>
#include <quarrow/platform/cpu/NvInfer.h>

namespace quarrow {
namespace cpu {

enum class ExecutorKind : uint32_t {
    kOnnx = 1,      // an ONNX network run through OpenCV DNN
    kRecorded = 2,  // output tensors stored in the file
};

struct BindingDesc {
    std::string name;
    bool isInput = false;
    // Exactly what getBindingDimensions returns. A binding's buffer holds the product of
    // d[0] .. d[nbDims - 1] 32-bit floats.
    nvinfer1::Dims dims{};
};

// One set of output tensors, one per output binding in binding order, each holding
// exactly its binding's element count.
struct RecordedOutputs {
    std::vector<std::vector<float>> tensors;
};

// How the engine's bindings map onto an ONNX network.
struct OnnxDesc {
    std::vector<uint8_t> model;  // the ONNX file's bytes
    // The input binding is batch x H x W x C while the network takes batch x C x H x W.
    bool nhwcToNchw = false;
    // Network input = (binding value - mean[c]) * scale; an empty mean subtracts nothing.
    float inputScale = 1.0f;
    std::vector<float> inputMean;
    // The named network output that fills each output binding, in binding order,
    // reshaped to the binding's dims.
    std::vector<std::string> outputNames;
};

struct EngineDesc {
    std::vector<BindingDesc> bindings;
    int32_t maxBatchSize = 1;
    ExecutorKind kind = ExecutorKind::kRecorded;
    // kRecorded: execution call k of a context returns recorded[k % recorded.size()].
    std::vector<RecordedOutputs> recorded;
    // kOnnx
    OnnxDesc onnx;
};

// Serialises an engine; throws std::invalid_argument for a description that could not
// be read back (inconsistent tensor sizes, no bindings, ...).
QUARROW_EXPORT std::vector<uint8_t> serializeEngine(const EngineDesc& desc);

// Parses a container. On failure returns false and says why in error; never reads past
// size bytes.
QUARROW_EXPORT bool parseEngine(const void* data, size_t size, EngineDesc& desc,
                                std::string& error);

// Convenience for tools and tests: serialise and write to a file; throws on I/O errors.
QUARROW_EXPORT void writeEngineFile(const std::string& path, const EngineDesc& desc);

}  // namespace cpu
}  // namespace quarrow
