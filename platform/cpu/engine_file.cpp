// Engine container: serialisation and a bounds-checked parser.

#include <quarrow/platform/cpu/engine_file.h>
#include <quarrow/platform/cpu/yolo_decode.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace quarrow {
namespace cpu {

namespace {

// Size of one binding record without its name.
constexpr size_t kBindingFixedBytes = 4 + 1 + 4 + 4 + 4 * nvinfer1::Dims::MAX_DIMS;
constexpr uint32_t kFlagImplicitBatch = 1u;
constexpr uint32_t kOnnxFlagNhwc = 1u;
constexpr uint32_t kSectionRequired = 1u;

class Writer {
  public:
    void u8(uint8_t v) { m_out.push_back(v); }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            m_out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            m_out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    void f32(float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        u32(bits);
    }
    void bytes(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        m_out.insert(m_out.end(), b, b + n);
    }
    void str(const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        bytes(s.data(), s.size());
    }
    std::vector<uint8_t>& out() { return m_out; }

  private:
    std::vector<uint8_t> m_out;
};

// Every read checks the remaining length first; a failed read sets the error once and
// all later reads fail.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    size_t remaining() const { return m_size - m_pos; }
    size_t position() const { return m_pos; }
    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }

    bool fail(const std::string& why) {
        if (m_error.empty()) {
            m_error = why;
        }
        return false;
    }

    bool need(size_t n, const char* what) {
        if (!ok()) {
            return false;
        }
        if (n > remaining()) {
            std::ostringstream os;
            os << "truncated engine: " << what << " needs " << n << " bytes at offset " << m_pos
               << ", " << remaining() << " left";
            return fail(os.str());
        }
        return true;
    }

    bool u8(uint8_t& v, const char* what) {
        if (!need(1, what)) {
            return false;
        }
        v = m_data[m_pos++];
        return true;
    }
    // Little-endian unsigned of sizeof(U) bytes.
    template <typename U>
    bool little(U& v, const char* what) {
        if (!need(sizeof(U), what)) {
            return false;
        }
        v = 0;
        for (size_t i = 0; i < sizeof(U); ++i) {
            v |= static_cast<U>(m_data[m_pos + i]) << (8 * i);
        }
        m_pos += sizeof(U);
        return true;
    }
    bool u32(uint32_t& v, const char* what) { return little(v, what); }
    bool i32(int32_t& v, const char* what) {
        uint32_t u;
        if (!u32(u, what)) {
            return false;
        }
        v = static_cast<int32_t>(u);
        return true;
    }
    bool u64(uint64_t& v, const char* what) { return little(v, what); }
    bool f32(float& v, const char* what) {
        uint32_t bits;
        if (!u32(bits, what)) {
            return false;
        }
        std::memcpy(&v, &bits, 4);
        return true;
    }
    bool bytes(void* dst, size_t n, const char* what) {
        if (!need(n, what)) {
            return false;
        }
        if (n > 0) {
            std::memcpy(dst, m_data + m_pos, n);
        }
        m_pos += n;
        return true;
    }
    // A length field that promises more than is left.
    bool tooLong(uint64_t count, size_t unit, const char* what) {
        std::ostringstream os;
        os << "truncated engine: " << what << " of " << count << (unit == 1 ? " bytes" : " values")
           << " at offset " << m_pos << " does not fit in the " << remaining() << " bytes left";
        return fail(os.str());
    }
    bool floats(std::vector<float>& v, size_t count, const char* what) {
        if (!ok()) {
            return false;
        }
        if (count > remaining() / 4) {
            return tooLong(count, 4, what);
        }
        v.resize(count);
        for (size_t i = 0; i < count; ++i) {
            f32(v[i], what);
        }
        return ok();
    }
    bool str(std::string& s, uint32_t maxLength, const char* what) {
        uint32_t n;
        if (!u32(n, what)) {
            return false;
        }
        if (n > maxLength) {
            std::ostringstream os;
            os << what << " is " << n << " bytes long, more than the limit of " << maxLength;
            return fail(os.str());
        }
        if (!need(n, what)) {
            return false;
        }
        s.assign(reinterpret_cast<const char*>(m_data + m_pos), n);
        m_pos += n;
        return true;
    }
    // A sub-reader over the next n bytes, which this reader skips.
    bool sub(size_t n, Reader& out, const char* what) {
        if (!need(n, what)) {
            return false;
        }
        out = Reader(m_data + m_pos, n);
        m_pos += n;
        return true;
    }

  private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    std::string m_error;
};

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

// The channel count of the single input of an ONNX engine, for the mean check.
int32_t inputChannels(const EngineDesc& desc, const BindingDesc& input) {
    const nvinfer1::Dims& d = input.dims;
    if (desc.onnx.nhwcToNchw) {
        return d.d[d.nbDims - 1];
    }
    return desc.implicitBatch ? d.d[0] : (d.nbDims > 1 ? d.d[1] : 1);
}

bool hasOpenEntry(const nvinfer1::Dims& d) {
    for (int i = 0; i < d.nbDims && i < nvinfer1::Dims::MAX_DIMS; ++i) {
        if (d.d[i] == -1) {
            return true;
        }
    }
    return false;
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
    if (b.dims.d[0] == -1 && b.profile[2].d[0] != desc.maxBatchSize) {
        error = bindingLabel(desc.bindings, i) + ": the profile's largest batch " +
                std::to_string(b.profile[2].d[0]) + " differs from the max batch size " +
                std::to_string(desc.maxBatchSize);
        return false;
    }
    return true;
}

bool validateBindings(const EngineDesc& desc, std::string& error) {
    if (desc.maxBatchSize < 1) {
        error = "max batch size " + std::to_string(desc.maxBatchSize) + " is below 1";
        return false;
    }
    if (desc.bindings.empty() || desc.bindings.size() > kMaxBindings) {
        error = "binding count " + std::to_string(desc.bindings.size()) + " is outside 1.." +
                std::to_string(kMaxBindings);
        return false;
    }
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
            if (b.dims.d[j] == -1 && (desc.implicitBatch || !b.isInput)) {
                error = bindingLabel(desc.bindings, i) + ": dimension d[" + std::to_string(j) +
                        "] is dynamic (-1), which only an explicit-batch input may be";
                return false;
            }
        }
        if (b.isInput && hasOpenEntry(b.dims) && !validateProfile(desc, i, error)) {
            return false;
        }
        size_t count = 0;
        std::string why;
        if (!elementCount(fullDims(desc, b), count, why)) {
            error = bindingLabel(desc.bindings, i) + ": " + why;
            return false;
        }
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
    return tag == kYoloDecodeSection;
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
        for (int j = 1; j < b.dims.nbDims; ++j) {
            if (b.dims.d[j] == -1) {
                error = "binding '" + b.name + "' of an ONNX engine has a dynamic d[" +
                        std::to_string(j) + "]; only the batch may be dynamic";
                return false;
            }
        }
        if (b.isInput) {
            ++inputs;
            input = &b;
        }
    }
    if (inputs != 1) {
        error = "an ONNX engine needs exactly one input binding, not " + std::to_string(inputs);
        return false;
    }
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
        if (s.required && !knownSection(s.tag)) {
            error = "unknown required ONNX payload section " + std::to_string(s.tag);
            return false;
        }
    }
    return true;
}

bool readDims(Reader& r, nvinfer1::Dims& d, const char* what) {
    for (int i = 0; i < nvinfer1::Dims::MAX_DIMS; ++i) {
        r.i32(d.d[i], what);
    }
    return r.ok();
}

bool parseBinding(Reader& r, uint32_t version, BindingDesc& b) {
    uint8_t isInput = 0;
    uint32_t dataType = 0;
    r.str(b.name, kMaxNameLength, "binding name");
    r.u8(isInput, "binding direction");
    r.u32(dataType, "binding data type");
    r.i32(b.dims.nbDims, "binding nbDims");
    if (!readDims(r, b.dims, "binding dims")) {
        return false;
    }
    if (isInput > 1) {
        return r.fail("binding '" + b.name + "' has an invalid direction byte " +
                      std::to_string(isInput));
    }
    // Version 1 knew float32 alone.
    const bool knownType =
        dataType == static_cast<uint32_t>(nvinfer1::DataType::kFLOAT) ||
        (version >= 2 && dataType == static_cast<uint32_t>(nvinfer1::DataType::kINT32));
    if (!knownType) {
        return r.fail("binding '" + b.name + "' has data type " + std::to_string(dataType) +
                      "; only float32 (0) and int32 (3) are supported");
    }
    b.type = static_cast<nvinfer1::DataType>(dataType);
    b.isInput = isInput == 1;
    if (version >= 2 && b.isInput && hasOpenEntry(b.dims)) {
        for (nvinfer1::Dims& p : b.profile) {
            p.nbDims = b.dims.nbDims;
            if (!readDims(r, p, "binding profile")) {
                return false;
            }
        }
    }
    return true;
}

bool parseRecorded(Reader& r, EngineDesc& desc) {
    uint32_t sets = 0;
    if (!r.u32(sets, "recorded set count")) {
        return false;
    }
    const size_t outputs = countOutputs(desc);
    // Each set carries at least one u64 count per output.
    if (sets == 0 || sets > r.remaining() / (8 * outputs)) {
        return r.fail("recorded set count " + std::to_string(sets) +
                      " is zero or larger than the payload can hold");
    }
    desc.recorded.resize(sets);
    for (uint32_t k = 0; k < sets; ++k) {
        RecordedOutputs& set = desc.recorded[k];
        set.tensors.resize(outputs);
        size_t t = 0;
        for (size_t i = 0; i < desc.bindings.size(); ++i) {
            if (desc.bindings[i].isInput) {
                continue;
            }
            const size_t expected = fullCount(desc, desc.bindings[i]);
            uint64_t count = 0;
            if (!r.u64(count, "recorded tensor length")) {
                return false;
            }
            if (count != expected) {
                return r.fail("recorded set " + std::to_string(k) + ": the tensor for " +
                              bindingLabel(desc.bindings, i) + " holds " + std::to_string(count) +
                              " values, the binding " + std::to_string(expected));
            }
            if (!r.floats(set.tensors[t], expected, "recorded tensor")) {
                return false;
            }
            ++t;
        }
    }
    return true;
}

bool parseOnnx(Reader& r, EngineDesc& desc) {
    OnnxDesc& o = desc.onnx;
    uint32_t version = 0;
    if (!r.u32(version, "ONNX payload version")) {
        return false;
    }
    if (version != kOnnxPayloadVersion) {
        return r.fail("unsupported ONNX payload version " + std::to_string(version) +
                      " (this build reads " + std::to_string(kOnnxPayloadVersion) + ")");
    }
    uint64_t modelLength = 0;
    if (!r.u64(modelLength, "ONNX model length")) {
        return false;
    }
    if (modelLength > r.remaining()) {
        return r.tooLong(modelLength, 1, "ONNX model");
    }
    o.model.resize(static_cast<size_t>(modelLength));
    r.bytes(o.model.data(), o.model.size(), "ONNX model");
    uint32_t flags = 0;
    r.u32(flags, "ONNX input flags");
    r.f32(o.inputScale, "ONNX input scale");
    uint32_t means = 0;
    if (!r.u32(means, "ONNX mean count")) {
        return false;
    }
    if (!r.floats(o.inputMean, means, "ONNX input mean")) {
        return false;
    }
    if ((flags & ~kOnnxFlagNhwc) != 0) {
        return r.fail("unknown ONNX input flags " + std::to_string(flags));
    }
    o.nhwcToNchw = (flags & kOnnxFlagNhwc) != 0;
    uint32_t names = 0;
    if (!r.u32(names, "ONNX output name count")) {
        return false;
    }
    if (names > kMaxBindings) {
        return r.fail("ONNX output name count " + std::to_string(names) + " exceeds " +
                      std::to_string(kMaxBindings));
    }
    o.outputNames.resize(names);
    for (std::string& name : o.outputNames) {
        if (!r.str(name, kMaxNameLength, "ONNX output name")) {
            return false;
        }
    }
    uint32_t sections = 0;
    if (!r.u32(sections, "ONNX section count")) {
        return false;
    }
    if (sections > r.remaining() / 16) {
        return r.fail("ONNX section count " + std::to_string(sections) +
                      " is larger than the payload can hold");
    }
    o.sections.resize(sections);
    for (PayloadSection& s : o.sections) {
        uint32_t sflags = 0;
        uint64_t length = 0;
        r.u32(s.tag, "ONNX section tag");
        r.u32(sflags, "ONNX section flags");
        if (!r.u64(length, "ONNX section length")) {
            return false;
        }
        if (length > r.remaining()) {
            return r.tooLong(length, 1, "ONNX section");
        }
        s.required = (sflags & kSectionRequired) != 0;
        s.bytes.resize(static_cast<size_t>(length));
        if (!r.bytes(s.bytes.data(), s.bytes.size(), "ONNX section")) {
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

size_t fullCount(const EngineDesc& desc, const BindingDesc& binding) {
    size_t count = 0;
    std::string unused;
    elementCount(fullDims(desc, binding), count, unused);
    return desc.implicitBatch ? count * static_cast<size_t>(desc.maxBatchSize) : count;
}

size_t itemCount(const EngineDesc& desc, const BindingDesc& binding) {
    size_t count = 0;
    std::string unused;
    elementCount(fullDims(desc, binding), count, unused);
    return desc.implicitBatch ? count : count / static_cast<size_t>(desc.maxBatchSize);
}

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

std::vector<uint8_t> serializeEngine(const EngineDesc& desc) {
    std::string error;
    if (!validateEngine(desc, error)) {
        throw std::invalid_argument("cannot serialise engine: " + error);
    }
    Writer w;
    w.bytes(kEngineMagic, sizeof(kEngineMagic));
    w.u32(kEngineFormatVersion);
    w.u32(desc.implicitBatch ? kFlagImplicitBatch : 0u);
    w.i32(desc.maxBatchSize);
    w.u32(static_cast<uint32_t>(desc.bindings.size()));
    for (const BindingDesc& b : desc.bindings) {
        w.str(b.name);
        w.u8(b.isInput ? 1 : 0);
        w.u32(static_cast<uint32_t>(b.type));
        w.i32(b.dims.nbDims);
        for (int i = 0; i < nvinfer1::Dims::MAX_DIMS; ++i) {
            w.i32(b.dims.d[i]);
        }
        if (b.isInput && hasOpenEntry(b.dims)) {
            for (const nvinfer1::Dims& p : b.profile) {
                for (int i = 0; i < nvinfer1::Dims::MAX_DIMS; ++i) {
                    w.i32(p.d[i]);
                }
            }
        }
    }
    w.u32(static_cast<uint32_t>(desc.kind));
    Writer p;
    if (desc.kind == ExecutorKind::kRecorded) {
        p.u32(static_cast<uint32_t>(desc.recorded.size()));
        for (const RecordedOutputs& set : desc.recorded) {
            for (const std::vector<float>& t : set.tensors) {
                p.u64(t.size());
                for (float v : t) {
                    p.f32(v);
                }
            }
        }
    } else {
        const OnnxDesc& o = desc.onnx;
        p.u32(kOnnxPayloadVersion);
        p.u64(o.model.size());
        p.bytes(o.model.data(), o.model.size());
        p.u32(o.nhwcToNchw ? kOnnxFlagNhwc : 0u);
        p.f32(o.inputScale);
        p.u32(static_cast<uint32_t>(o.inputMean.size()));
        for (float v : o.inputMean) {
            p.f32(v);
        }
        p.u32(static_cast<uint32_t>(o.outputNames.size()));
        for (const std::string& name : o.outputNames) {
            p.str(name);
        }
        p.u32(static_cast<uint32_t>(o.sections.size()));
        for (const PayloadSection& s : o.sections) {
            p.u32(s.tag);
            p.u32(s.required ? kSectionRequired : 0u);
            p.u64(s.bytes.size());
            p.bytes(s.bytes.data(), s.bytes.size());
        }
    }
    w.u64(p.out().size());
    w.bytes(p.out().data(), p.out().size());
    return std::move(w.out());
}

bool parseEngine(const void* data, size_t size, EngineDesc& out, std::string& error) {
    if (data == nullptr || size == 0) {
        error = "empty engine blob";
        return false;
    }
    Reader r(static_cast<const uint8_t*>(data), size);
    char magic[sizeof(kEngineMagic)];
    if (!r.bytes(magic, sizeof(magic), "magic")) {
        error = "not a quarrow CPU engine: the file is shorter than the magic";
        return false;
    }
    if (std::memcmp(magic, kEngineMagic, sizeof(magic)) != 0) {
        error = "not a quarrow CPU engine: bad magic";
        return false;
    }
    EngineDesc desc;
    uint32_t version = 0;
    uint32_t flags = 0;
    uint32_t bindings = 0;
    if (r.u32(version, "format version") && (version < 1 || version > kEngineFormatVersion)) {
        error = "unsupported engine format version " + std::to_string(version) +
                " (this build reads 1 to " + std::to_string(kEngineFormatVersion) + ")";
        return false;
    }
    r.u32(flags, "engine flags");
    r.i32(desc.maxBatchSize, "max batch size");
    r.u32(bindings, "binding count");
    if (r.ok() && (flags & ~kFlagImplicitBatch) != 0) {
        r.fail("unknown engine flags " + std::to_string(flags));
    }
    desc.implicitBatch = (flags & kFlagImplicitBatch) != 0;
    if (r.ok() && (bindings == 0 || bindings > kMaxBindings)) {
        r.fail("binding count " + std::to_string(bindings) + " is outside 1.." +
               std::to_string(kMaxBindings));
    }
    if (r.ok() && bindings > r.remaining() / kBindingFixedBytes) {
        r.need(static_cast<size_t>(bindings) * kBindingFixedBytes, "binding table");
    }
    if (r.ok()) {
        desc.bindings.resize(bindings);
        for (BindingDesc& b : desc.bindings) {
            if (!parseBinding(r, version, b)) {
                break;
            }
        }
    }
    std::string why;
    if (r.ok() && !validateBindings(desc, why)) {
        r.fail(why);
    }
    uint32_t kind = 0;
    uint64_t payloadLength = 0;
    r.u32(kind, "executor kind");
    r.u64(payloadLength, "payload length");
    if (r.ok() && kind != static_cast<uint32_t>(ExecutorKind::kOnnx) &&
        kind != static_cast<uint32_t>(ExecutorKind::kRecorded)) {
        r.fail("unknown executor kind " + std::to_string(kind));
    }
    if (r.ok() && payloadLength != r.remaining()) {
        std::ostringstream os;
        os << "payload length " << payloadLength << " does not match the " << r.remaining()
           << " bytes that follow";
        r.fail(os.str());
    }
    if (!r.ok()) {
        error = r.error();
        return false;
    }
    desc.kind = static_cast<ExecutorKind>(kind);
    Reader payload(nullptr, 0);
    r.sub(static_cast<size_t>(payloadLength), payload, "payload");
    const bool parsed = desc.kind == ExecutorKind::kRecorded ? parseRecorded(payload, desc)
                                                             : parseOnnx(payload, desc);
    if (parsed && payload.remaining() != 0) {
        payload.fail(std::to_string(payload.remaining()) + " unexpected bytes after the payload");
    }
    if (!payload.ok()) {
        error = payload.error();
        return false;
    }
    if (!validateEngine(desc, error)) {
        return false;
    }
    out = std::move(desc);
    return true;
}

void writeEngineFile(const std::string& path, const EngineDesc& desc) {
    const std::vector<uint8_t> bytes = serializeEngine(desc);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) {
        throw std::runtime_error("cannot open '" + path + "' for writing");
    }
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    f.close();
    if (!f) {
        throw std::runtime_error("cannot write '" + path + "'");
    }
}

std::vector<uint8_t> readFileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        throw std::runtime_error("cannot open '" + path + "'");
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                               std::istreambuf_iterator<char>());
    if (f.bad()) {
        throw std::runtime_error("cannot read '" + path + "'");
    }
    return bytes;
}

EngineDesc readEngineFile(const std::string& path) {
    const std::vector<uint8_t> bytes = readFileBytes(path);
    EngineDesc desc;
    std::string error;
    if (!parseEngine(bytes.data(), bytes.size(), desc, error)) {
        throw std::runtime_error("'" + path + "': " + error);
    }
    return desc;
}

}  // namespace cpu
}  // namespace quarrow
