// What makes an engine description valid, for the parser and the serialiser alike: binding
// shapes and profiles, the recorded output sets, the ONNX payload and its sections; and the
// element counts of bindings.

#include <quarrow/platform/cpu/engine_checks.h>

#include <limits>
#include <sstream>
#include <string>

#include <quarrow/platform/cpu/engine_file.h>
#include <quarrow/platform/cpu/network_batch.h>
#include <quarrow/platform/cpu/yolo_decode.h>

namespace quarrow {
namespace cpu {

namespace detail {

std::string bindingLabel(const std::vector<BindingDesc>& bindings, size_t i) {
    std::ostringstream os;
    os << "binding " << i << " ('" << bindings[i].name << "')";
    return os.str();
}

size_t countOutputs(const EngineDesc& desc) {
    size_t n = 0;
    for (const BindingDesc& b : desc.bindings) {
        n += b.isInput ? 0 : 1;
    }
    return n;
}

bool hasOpenEntry(const nvinfer1::Dims& d) {
    // parseBinding calls this before nbDims has been checked, so the loop is also bounded by
    // MAX_DIMS; a negative nbDims finds nothing.
    for (int i = 0; i < d.nbDims && i < nvinfer1::Dims::MAX_DIMS; ++i) {
        if (d.d[i] == -1) {
            return true;
        }
    }
    return false;
}

}  // namespace detail

using detail::bindingLabel;
using detail::countOutputs;
using detail::hasOpenEntry;
using detail::validateBindings;

namespace {

// The channel count of the single input of an ONNX engine, for the mean check.
int32_t inputChannels(const EngineDesc& desc, const BindingDesc& input) {
    // Expects bindings that passed validateBindings, so nbDims is at least 1. An NHWC input [8,
    // 480, 640, 3] gives its last entry, 3; an explicit-batch [8, 3, 480, 640] gives d[1], also 3;
    // with an implicit batch the channels come first, at d[0]. An explicit-batch input with no
    // dimension but the batch counts as one channel.
    const nvinfer1::Dims& d = input.dims;
    if (desc.onnx.nhwcToNchw) {
        return d.d[d.nbDims - 1];
    }
    return desc.implicitBatch ? d.d[0] : (d.nbDims > 1 ? d.d[1] : 1);
}

// An input's profile: same rank, fixed entries repeated, open ones 1 <= min <= opt <= max.
bool validateProfile(const EngineDesc& desc, size_t i, std::string& error) {
    const BindingDesc& b = desc.bindings[i];
    const char* names[3] = {"min", "opt", "max"};
    for (int k = 0; k < 3; ++k) {
        if (b.profile[k].nbDims != b.dims.nbDims) {
            error = bindingLabel(desc.bindings, i) + ": profile " + names[k] + " has nbDims " +
                    std::to_string(b.profile[k].nbDims) + ", the binding " +
                    std::to_string(b.dims.nbDims);
            return false;
        }
    }
    for (int j = 0; j < b.dims.nbDims; ++j) {
        // An open entry needs a range that does not decrease, such as 1..4..8, while a fixed 3
        // must appear as 3..3..3. A minimum of 0 is refused.
        const int32_t lo = b.profile[0].d[j], opt = b.profile[1].d[j], hi = b.profile[2].d[j];
        const bool ok = b.dims.d[j] == -1
                            ? (lo >= 1 && lo <= opt && opt <= hi)
                            : (lo == b.dims.d[j] && opt == b.dims.d[j] && hi == b.dims.d[j]);
        if (!ok) {
            error = bindingLabel(desc.bindings, i) + ": profile entry d[" + std::to_string(j) +
                    "] = " + std::to_string(lo) + ".." + std::to_string(opt) + ".." +
                    std::to_string(hi) + " does not fit the binding's " +
                    std::to_string(b.dims.d[j]);
            return false;
        }
    }
    // fullDims puts maxBatchSize in an open d[0] and does not look at the profile there, so the
    // two upper limits have to be the same number.
    if (b.dims.d[0] == -1 && b.profile[2].d[0] != desc.maxBatchSize) {
        error = bindingLabel(desc.bindings, i) + ": the profile's largest batch " +
                std::to_string(b.profile[2].d[0]) + " differs from the max batch size " +
                std::to_string(desc.maxBatchSize);
        return false;
    }
    return true;
}

}  // namespace

// Later steps lean on earlier ones: the rank is checked before entries are compared, and the
// profile before fullDims takes its maximum for the element count. On failure error describes the
// first problem found.
bool detail::validateBindings(const EngineDesc& desc, std::string& error) {
    if (desc.maxBatchSize < 1) {
        error = "max batch size " + std::to_string(desc.maxBatchSize) + " is below 1";
        return false;
    }
    if (desc.bindings.empty() || desc.bindings.size() > kMaxBindings) {
        error = "binding count " + std::to_string(desc.bindings.size()) + " is outside 1.." +
                std::to_string(kMaxBindings);
        return false;
    }
    // Binding 0 decides for the whole engine whether the batch is dynamic. An implicit batch is
    // not part of the dims, so it cannot be dynamic in this sense.
    const bool dynamic = !desc.implicitBatch && desc.bindings[0].dims.nbDims >= 1 &&
                         desc.bindings[0].dims.d[0] == -1;
    size_t inputs = 0;
    for (size_t i = 0; i < desc.bindings.size(); ++i) {
        const BindingDesc& b = desc.bindings[i];
        if (b.name.size() > kMaxNameLength) {
            error = "binding " + std::to_string(i) + " has a name longer than " +
                    std::to_string(kMaxNameLength) + " bytes";
            return false;
        }
        for (size_t j = 0; j < i; ++j) {
            if (desc.bindings[j].name == b.name) {
                error = bindingLabel(desc.bindings, i) + " repeats the name of binding " +
                        std::to_string(j);
                return false;
            }
        }
        if (b.type != nvinfer1::DataType::kFLOAT && b.type != nvinfer1::DataType::kINT32) {
            error = bindingLabel(desc.bindings, i) + " has data type " +
                    std::to_string(static_cast<int>(b.type)) +
                    "; only float32 (0) and int32 (3) are supported";
            return false;
        }
        if (b.dims.nbDims < 1 || b.dims.nbDims > nvinfer1::Dims::MAX_DIMS) {
            error = bindingLabel(desc.bindings, i) + ": nbDims " + std::to_string(b.dims.nbDims) +
                    " is outside 1.." + std::to_string(nvinfer1::Dims::MAX_DIMS);
            return false;
        }
        if (!desc.implicitBatch) {
            // With a max batch size of 8, bindings start with 8 in a fixed-batch engine and with
            // -1 in a dynamic one; a mix is refused.
            const int32_t batch = dynamic ? -1 : desc.maxBatchSize;
            if (b.dims.d[0] != batch) {
                error = bindingLabel(desc.bindings, i) +
                        ": batch dimension d[0] = " + std::to_string(b.dims.d[0]) +
                        (dynamic ? " is fixed while binding 0's is dynamic (-1)"
                                 : " differs from the max batch size " +
                                       std::to_string(desc.maxBatchSize));
                return false;
            }
        }
        // Open entries beyond a dynamic batch belong to inputs of explicit-batch engines.
        for (int j = dynamic ? 1 : 0; j < b.dims.nbDims; ++j) {
            // Entry 0 is skipped for a dynamic batch, having been matched above. An output may
            // have no other open entry: profiles are checked for inputs alone, so fullDims would
            // have no checked maximum to put there.
            if (b.dims.d[j] == -1 && (desc.implicitBatch || !b.isInput)) {
                error = bindingLabel(desc.bindings, i) + ": dimension d[" + std::to_string(j) +
                        "] is dynamic (-1), which only an explicit-batch input may be";
                return false;
            }
        }
        // Has to come before the element count below: fullDims replaces open entries by the
        // profile's maximum, which means something only once the profile fits the binding.
        if (b.isInput && hasOpenEntry(b.dims) && !validateProfile(desc, i, error)) {
            return false;
        }
        size_t count = 0;
        std::string why;
        if (!elementCount(fullDims(desc, b), count, why)) {
            error = bindingLabel(desc.bindings, i) + ": " + why;
            return false;
        }
        // With an implicit batch elementCount has seen a single item, so the batch is brought in
        // here. At a max batch of 8, an item may hold 536870911 / 8 = 67108863 elements. Dividing
        // the limit instead of multiplying the count avoids an overflow.
        if (desc.implicitBatch && count > static_cast<size_t>(std::numeric_limits<int32_t>::max()) /
                                              4 / static_cast<size_t>(desc.maxBatchSize)) {
            error = bindingLabel(desc.bindings, i) + ": the max batch of " +
                    std::to_string(desc.maxBatchSize) + " items exceeds " +
                    std::to_string(std::numeric_limits<int32_t>::max() / 4) + " elements";
            return false;
        }
        inputs += b.isInput ? 1 : 0;
    }
    if (inputs == 0) {
        error = "the engine has no input binding";
        return false;
    }
    if (inputs == desc.bindings.size()) {
        error = "the engine has no output binding";
        return false;
    }
    return true;
}

namespace {

bool validateRecorded(const EngineDesc& desc, std::string& error) {
    if (desc.recorded.empty()) {
        error = "a recorded engine needs at least one set of outputs";
        return false;
    }
    const size_t outputs = countOutputs(desc);
    for (size_t k = 0; k < desc.recorded.size(); ++k) {
        const RecordedOutputs& set = desc.recorded[k];
        if (set.tensors.size() != outputs) {
            error = "recorded set " + std::to_string(k) + " holds " +
                    std::to_string(set.tensors.size()) + " tensors for " + std::to_string(outputs) +
                    " output bindings";
            return false;
        }
        // t counts outputs while i walks all bindings: for input, output, output, tensors 0 and 1
        // belong to bindings 1 and 2. A tensor must cover the full max batch, which fullCount
        // includes.
        size_t t = 0;
        for (size_t i = 0; i < desc.bindings.size(); ++i) {
            if (desc.bindings[i].isInput) {
                continue;
            }
            const size_t count = fullCount(desc, desc.bindings[i]);
            if (set.tensors[t].size() != count) {
                error = "recorded set " + std::to_string(k) + ": the tensor for " +
                        bindingLabel(desc.bindings, i) + " holds " +
                        std::to_string(set.tensors[t].size()) + " values, the binding " +
                        std::to_string(count);
                return false;
            }
            ++t;
        }
    }
    return true;
}

// Tags of the ONNX payload sections this build understands; a new optional step (e.g.
// decoding raw detection outputs) adds its tag here and its reader to the executor.
bool knownSection(uint32_t tag) {
    return tag == kYoloDecodeSection || tag == kNetworkBatchSection;
}

bool validateOnnx(const EngineDesc& desc, std::string& error) {
    const OnnxDesc& o = desc.onnx;
    if (o.model.empty()) {
        error = "the ONNX model is empty";
        return false;
    }
    size_t inputs = 0;
    const BindingDesc* input = nullptr;
    for (const BindingDesc& b : desc.bindings) {
        if (b.type != nvinfer1::DataType::kFLOAT) {
            error = "binding '" + b.name + "' of an ONNX engine is not float32";
            return false;
        }
        // Starts at 1 because d[0] may be a dynamic batch. For an implicit batch d[0] is an
        // ordinary dimension, but validateBindings has already refused -1 there.
        for (int j = 1; j < b.dims.nbDims; ++j) {
            if (b.dims.d[j] == -1) {
                error = "binding '" + b.name + "' of an ONNX engine has a dynamic d[" +
                        std::to_string(j) + "]; only the batch may be dynamic";
                return false;
            }
        }
        if (b.isInput) {
            ++inputs;
            // Points into desc.bindings. It is used after the check below has found exactly one
            // input, so it is not null by then.
            input = &b;
        }
    }
    if (inputs != 1) {
        error = "an ONNX engine needs exactly one input binding, not " + std::to_string(inputs);
        return false;
    }
    // The batch is left out of the count when it is part of the dims: [-1, 480, 640, 3] has four
    // dimensions and itemDims 3.
    const int32_t itemDims = input->dims.nbDims - (desc.implicitBatch ? 0 : 1);
    if (o.nhwcToNchw && itemDims != 3) {
        error = "an NHWC input binding needs H, W and C dimensions besides the batch";
        return false;
    }
    if (!o.inputMean.empty() &&
        o.inputMean.size() != static_cast<size_t>(inputChannels(desc, *input))) {
        error = "the input mean has " + std::to_string(o.inputMean.size()) +
                " values for an input of " + std::to_string(inputChannels(desc, *input)) +
                " channels";
        return false;
    }
    // A decode step fills all output bindings from one network output.
    YoloDecode decode;
    bool decoded = false;
    // Runs before the names are counted because it settles decoded: with three output bindings, a
    // decoding engine names one network output, while one without a decode step names three.
    if (!findYoloDecode(desc, decode, decoded, error)) {
        return false;
    }
    const size_t names = decoded ? 1 : countOutputs(desc);
    if (o.outputNames.size() != names) {
        error = "the ONNX engine names " + std::to_string(o.outputNames.size()) +
                " network outputs for " + std::to_string(names) +
                (decoded ? " decoded output" : " output bindings");
        return false;
    }
    for (const std::string& name : o.outputNames) {
        if (name.empty() || name.size() > kMaxNameLength) {
            error = "a network output name is empty or longer than " +
                    std::to_string(kMaxNameLength) + " bytes";
            return false;
        }
    }
    for (const PayloadSection& s : o.sections) {
        // An optional section with an unknown tag passes and stays in the description, while a
        // required one that this build does not know makes the engine invalid.
        if (s.required && !knownSection(s.tag)) {
            error = "unknown required ONNX payload section " + std::to_string(s.tag);
            return false;
        }
    }
    return true;
}

}  // namespace

bool dynamicBatch(const EngineDesc& desc) {
    return !desc.implicitBatch && !desc.bindings.empty() && desc.bindings[0].dims.nbDims >= 1 &&
           desc.bindings[0].dims.d[0] == -1;
}

// Gives the largest shape of a binding. For a max batch of 8 and profile maxima of 640, [-1, 3,
// -1, -1] becomes [8, 3, 640, 640]. An implicit-batch binding has no open entries once validated
// and comes back unchanged, without the batch.
nvinfer1::Dims fullDims(const EngineDesc& desc, const BindingDesc& binding) {
    nvinfer1::Dims d = binding.dims;
    if (desc.implicitBatch) {
        return d;
    }
    for (int i = 0; i < d.nbDims && i < nvinfer1::Dims::MAX_DIMS; ++i) {
        if (d.d[i] == -1) {
            d.d[i] = i == 0 ? desc.maxBatchSize : binding.profile[2].d[i];
        }
    }
    return d;
}

// Counts the elements of a whole max batch. For [3, 224, 224] and a max batch of 8, an implicit
// batch gives 150528 * 8 = 1204224; with an explicit batch fullDims already holds the 8. For
// invalid dims elementCount leaves count alone, so the result is 0.
size_t fullCount(const EngineDesc& desc, const BindingDesc& binding) {
    size_t count = 0;
    std::string unused;
    elementCount(fullDims(desc, binding), count, unused);
    return desc.implicitBatch ? count * static_cast<size_t>(desc.maxBatchSize) : count;
}

// Counts the elements of one item. The division is exact for a validated engine because the batch
// is a factor of the product: 1204224 / 8 = 150528. maxBatchSize must not be 0, which
// validateBindings ensures.
size_t itemCount(const EngineDesc& desc, const BindingDesc& binding) {
    size_t count = 0;
    std::string unused;
    elementCount(fullDims(desc, binding), count, unused);
    return desc.implicitBatch ? count : count / static_cast<size_t>(desc.maxBatchSize);
}

// count is written on success and error on failure; the other one is left as it was.
bool elementCount(const nvinfer1::Dims& dims, size_t& count, std::string& error) {
    if (dims.nbDims < 1 || dims.nbDims > nvinfer1::Dims::MAX_DIMS) {
        error = "nbDims " + std::to_string(dims.nbDims) + " is outside 1.." +
                std::to_string(nvinfer1::Dims::MAX_DIMS);
        return false;
    }
    // Callers size buffers as int element count x 4 bytes.
    constexpr size_t kMaxElements = static_cast<size_t>(std::numeric_limits<int32_t>::max()) / 4;
    size_t n = 1;
    for (int i = 0; i < dims.nbDims; ++i) {
        if (dims.d[i] < 1) {
            error = "dimension d[" + std::to_string(i) + "] = " + std::to_string(dims.d[i]) +
                    " is not positive";
            return false;
        }
        const auto v = static_cast<size_t>(dims.d[i]);
        // The test runs before the multiplication, so n stays within kMaxElements. For 65536 x
        // 8192 the limit is 536870911 / 8192 = 65535, which 65536 exceeds, and the shape is
        // refused. v is at least 1 here, so the division is defined.
        if (n > kMaxElements / v) {
            error = "the product of the dimensions exceeds " + std::to_string(kMaxElements) +
                    " elements";
            return false;
        }
        n *= v;
    }
    count = n;
    return true;
}

// The binding table comes first because both payload checks below size and index their data by it.
bool validateEngine(const EngineDesc& desc, std::string& error) {
    if (!validateBindings(desc, error)) {
        return false;
    }
    switch (desc.kind) {
        case ExecutorKind::kRecorded:
            return validateRecorded(desc, error);
        case ExecutorKind::kOnnx:
            return validateOnnx(desc, error);
    }
    error = "unknown executor kind " + std::to_string(static_cast<uint32_t>(desc.kind));
    return false;
}

}  // namespace cpu
}  // namespace quarrow
