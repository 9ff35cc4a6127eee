#pragma once

// The CPU build's engine container: what deserializeCudaEngine reads and what the
// quarrow-engine tool and the tests write. Not installed.
//
// Layout, all integers little-endian, floats IEEE-754 binary32 little-endian:
//   magic "QRWENGIN" (8 bytes), u32 format version (kEngineFormatVersion; version 1 files
//   are read as well), u32 flags (bit 0: implicit batch; other bits must be 0), i32 max
//   batch size, u32 binding count, then per binding:
//     u32 name length, name bytes, u8 is-input (0 or 1), u32 data type (0 = float32,
//     3 = int32), i32 nbDims, i32 d[8] (all eight entries, stored as getBindingDimensions
//     returns them), and (version 2, an input with a -1 among its nbDims entries) the
//     shape limits of optimisation profile 0: i32 min[8], opt[8], max[8],
//   u32 executor kind, u64 payload length, payload (it must end exactly at the end of the
//   file).
// Recorded payload: u32 set count, then per set and per output binding in binding order:
//   u64 element count (must equal the binding's at the full batch), the values (32 bits
//   each, float or int32 bit patterns).
// ONNX payload: u32 payload version (kOnnxPayloadVersion), u64 model length, model bytes,
//   u32 input flags (bit 0: NHWC binding fed to an NCHW network), f32 input scale,
//   u32 mean count, the means, u32 output name count (= output bindings), per name u32
//   length and bytes, u32 section count, per section: u32 tag, u32 flags (bit 0: required),
//   u64 length, bytes. Sections carry later, optional steps (e.g. output decoding); a reader
//   skips an optional section it does not know and rejects a required one.
//
// Batch and dims, as TensorRT reports them. With the implicit-batch flag no binding has a
// batch dimension: a binding's buffer holds max batch items of the product of
// d[0] .. d[nbDims - 1], and execute(batch) runs the first `batch` items. Without it, d[0]
// of every binding is the batch dimension: either every d[0] equals the max batch size
// (a fixed batch; runs process all of it) or every d[0] is -1 (a dynamic batch: the max
// batch size is the largest batch profile 0 allows, and each run processes the batch its
// input shape was set to). An item is the product of d[1] .. d[nbDims - 1]. Other
// entries are positive, except that an explicit-batch input may have more -1 entries
// (each within its profile); such an engine loads but runs no batch on this platform.
// Entries of d beyond nbDims are kept verbatim and not interpreted. 1 <= nbDims <= 8,
// and a binding's byte size at the full batch (profile maxima for open entries) must fit
// in int32 (callers compute buffer sizes in int).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <quarrow/export.h>
#include <quarrow/platform/cpu/NvInfer.h>

namespace quarrow {
namespace cpu {

constexpr char kEngineMagic[8] = {'Q', 'R', 'W', 'E', 'N', 'G', 'I', 'N'};
constexpr uint32_t kEngineFormatVersion = 2;
constexpr uint32_t kOnnxPayloadVersion = 1;
constexpr uint32_t kMaxBindings = 64;
constexpr uint32_t kMaxNameLength = 4096;

enum class ExecutorKind : uint32_t {
    kOnnx = 1,      // an ONNX network run through OpenCV DNN
    kRecorded = 2,  // output tensors stored in the file
};

struct BindingDesc {
    std::string name;
    bool isInput = false;
    // Exactly what getBindingDimensions returns; see "Batch and dims" above.
    nvinfer1::Dims dims{};
    // kFLOAT or kINT32: 32 bits per value either way.
    nvinfer1::DataType type = nvinfer1::DataType::kFLOAT;
    // Inputs with a -1 entry: the shape limits of optimisation profile 0, indexed by
    // nvinfer1::OptProfileSelector (kMIN, kOPT, kMAX). Unused otherwise.
    nvinfer1::Dims profile[3]{};
};

// One set of output tensors, one per output binding in binding order, each holding
// exactly its binding's element count.
struct RecordedOutputs {
    std::vector<std::vector<float>> tensors;
};

// An extra, versioned step of the ONNX executor, identified by its tag.
struct PayloadSection {
    uint32_t tag = 0;
    bool required = false;
    std::vector<uint8_t> bytes;
};

// How the engine's bindings map onto an ONNX network.
struct OnnxDesc {
    std::vector<uint8_t> model;  // the ONNX file's bytes
    // The input binding is batch x H x W x C while the network takes batch x C x H x W.
    bool nhwcToNchw = false;
    // Network input = (binding value - mean[c]) * scale in float; an empty mean subtracts
    // nothing, otherwise it has one entry per input channel.
    float inputScale = 1.0f;
    std::vector<float> inputMean;
    // The named network output that fills each output binding, in binding order,
    // reshaped to the binding's dims.
    std::vector<std::string> outputNames;
    // Kept verbatim; no tag is defined yet.
    std::vector<PayloadSection> sections;
};

struct EngineDesc {
    // The format version of the file it was read from; serialisation always writes
    // kEngineFormatVersion.
    uint32_t formatVersion = kEngineFormatVersion;
    std::vector<BindingDesc> bindings;
    // Implicit batch: the engine's batch limit. Explicit: d[0] of a fixed batch, or the
    // profile's largest batch of a dynamic one.
    int32_t maxBatchSize = 1;
    // See "Batch and dims" above.
    bool implicitBatch = false;
    ExecutorKind kind = ExecutorKind::kRecorded;
    // kRecorded: execution call k of a context returns recorded[k % recorded.size()].
    std::vector<RecordedOutputs> recorded;
    // kOnnx
    OnnxDesc onnx;
};

// Element count of dims (product of the first nbDims entries), checked: false with a
// reason for nbDims outside 1..8, an entry below 1, or a byte size beyond int32.
QUARROW_EXPORT bool elementCount(const nvinfer1::Dims& dims, size_t& count, std::string& error);

// True when the bindings' d[0] is -1 (explicit batch with a dynamic batch dimension).
QUARROW_EXPORT bool dynamicBatch(const EngineDesc& desc);

// The dims of a binding at the engine's full batch: a dynamic d[0] becomes the max batch
// size, another -1 the profile maximum; an implicit-batch binding is returned as it is.
QUARROW_EXPORT nvinfer1::Dims fullDims(const EngineDesc& desc, const BindingDesc& binding);

// Values of one batch item of a binding (its full dims without the batch dimension; all
// of them for an implicit-batch engine). Valid for a description validateEngine accepts.
QUARROW_EXPORT size_t itemCount(const EngineDesc& desc, const BindingDesc& binding);

// Values of a binding's buffer at the engine's full batch.
QUARROW_EXPORT size_t fullCount(const EngineDesc& desc, const BindingDesc& binding);

// Checks a description as the parser does (everything but the ONNX bytes themselves).
QUARROW_EXPORT bool validateEngine(const EngineDesc& desc, std::string& error);

// Serialises an engine; throws std::invalid_argument for a description that could not
// be read back (inconsistent tensor sizes, no bindings, ...).
QUARROW_EXPORT std::vector<uint8_t> serializeEngine(const EngineDesc& desc);

// Parses a container. On failure returns false and says why in error; never reads past
// size bytes.
QUARROW_EXPORT bool parseEngine(const void* data, size_t size, EngineDesc& desc,
                                std::string& error);

// Convenience for tools and tests: serialise and write to a file; throws on I/O errors.
// The file is replaced whole: after a failure the previous file (or none) is left.
QUARROW_EXPORT void writeEngineFile(const std::string& path, const EngineDesc& desc);

// The bytes of a whole file; throws std::runtime_error naming the file when it cannot be
// opened or read.
QUARROW_EXPORT std::vector<uint8_t> readFileBytes(const std::string& path);

// Reads and parses a file; throws std::runtime_error naming the file and the reason.
QUARROW_EXPORT EngineDesc readEngineFile(const std::string& path);

// Runs an ONNX engine description once with `batch` items of zeros (the way execute
// feeds the network) and reports the shape of each declared network output, in output
// binding order. False with a reason when the network cannot be loaded or run.
QUARROW_EXPORT bool probeOnnxOutputs(const EngineDesc& desc, int batch,
                                     std::vector<std::vector<int>>& shapes, std::string& error);

}  // namespace cpu
}  // namespace quarrow
