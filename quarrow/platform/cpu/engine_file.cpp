// Engine container: the byte layout both ways, a bounds-checked parser and the serialiser.
// What makes an engine valid is checked in engine_checks.cpp.

#include <quarrow/platform/cpu/engine_file.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include <quarrow/platform/cpu/engine_checks.h>

namespace quarrow {
namespace cpu {

using detail::bindingLabel;
using detail::countOutputs;
using detail::hasOpenEntry;
using detail::validateBindings;

namespace {

// Size of one binding record without its name.
constexpr size_t kBindingFixedBytes = 4 + 1 + 4 + 4 + 4 * nvinfer1::Dims::MAX_DIMS;
constexpr uint32_t kFlagImplicitBatch = 1u;
constexpr uint32_t kOnnxFlagNhwc = 1u;
constexpr uint32_t kSectionRequired = 1u;

// Appends numbers in little-endian order by shifting, so the bytes do not depend on the host:
// u32(0x01020304) appends 04 03 02 01.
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
    // Stores the bit pattern, so the value comes back exactly: 1.0f is 0x3F800000 and is written
    // as 00 00 80 3F.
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

    // m_pos does not pass m_size, since reads advance after a length check, so this subtraction
    // cannot wrap.
    size_t remaining() const { return m_size - m_pos; }
    size_t position() const { return m_pos; }
    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }

    // Keeps the first message, as later failures can be mere consequences of it, and returns false
    // so that callers can write return fail(...). An empty message would not count as an error,
    // because ok() tests for emptiness.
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
        // Compares with the rest of the buffer instead of adding n to m_pos, a sum that could wrap
        // for a large n.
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
        // On failure v keeps its old value, so a caller that looks at the error later should start
        // from an initialised variable.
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
        // 0xFFFFFFFF turns into -1, the mark of an open dimension.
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
        // memcpy must not get a null pointer even for zero bytes, and the data() of an empty
        // vector may be null.
        if (n > 0) {
            std::memcpy(dst, m_data + m_pos, n);
        }
        m_pos += n;
        return true;
    }
    // A length field that promises more than is left.
    bool tooLong(uint64_t count, size_t unit, const char* what) {
        // The caller has already found the length too large, so this fails without a test of its
        // own; unit merely picks the word in the message.
        std::ostringstream os;
        os << "truncated engine: " << what << " of " << count << (unit == 1 ? " bytes" : " values")
           << " at offset " << m_pos << " does not fit in the " << remaining() << " bytes left";
        return fail(os.str());
    }
    bool floats(std::vector<float>& v, size_t count, const char* what) {
        if (!ok()) {
            return false;
        }
        // Tested before the resize, so a false count cannot cause a huge allocation. With 10 bytes
        // left at most 2 values fit, and a count of 3 is refused.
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
        // The limit is tested before the bytes left, so an overlong name is reported as such even
        // when the data is also too short.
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
        // The new reader shares the buffer, which must outlive it. It starts at position 0 without
        // an error, so offsets in its messages count from the start of the range.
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

bool readDims(Reader& r, nvinfer1::Dims& d, const char* what) {
    // All MAX_DIMS entries are stored whatever nbDims says, which keeps this part of the record at
    // a fixed size. The results are ignored inside the loop because an error sticks until r.ok().
    for (int i = 0; i < nvinfer1::Dims::MAX_DIMS; ++i) {
        r.i32(d.d[i], what);
    }
    return r.ok();
}

bool parseBinding(Reader& r, uint32_t version, BindingDesc& b) {
    uint8_t isInput = 0;
    uint32_t dataType = 0;
    // These reads go unchecked one by one: after a failure the rest do nothing, and readDims
    // reports it.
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
    // Must match the condition in serializeEngine, or profile entries would be taken for the next
    // field, or the next field for profile entries. hasOpenEntry copes with an nbDims that has not
    // been checked yet.
    if (version >= 2 && b.isInput && hasOpenEntry(b.dims)) {
        for (nvinfer1::Dims& p : b.profile) {
            // The rank is not stored with a profile, so it is taken from the binding.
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
    // validateBindings has run on desc, so outputs is at least 1 and the division below is
    // defined. With 2 outputs and 100 bytes left, at most 100 / 16 = 6 sets are accepted.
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
            // The expected length comes from the binding table, and the stored one has to agree
            // before the values are read. Tensors follow the order of the output bindings, with
            // inputs skipped.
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

// Reads the fields in the order serializeEngine writes them. Checks that need the bindings, such
// as the mean count against the channels, are left to validateEngine.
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
    // Compared as 64-bit numbers before the cast to size_t, so the cast cannot cut the length, and
    // before the resize, so memory is taken for bytes that are really there.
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
    // A section takes at least 16 bytes: 4 for the tag, 4 for the flags and 8 for the length. With
    // 40 bytes left, 2 sections may follow and 3 are refused.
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
        // The required bit is the one flag read here. A section with an unknown tag is kept with
        // its bytes; validateOnnx decides later whether that is acceptable.
        s.required = (sflags & kSectionRequired) != 0;
        s.bytes.resize(static_cast<size_t>(length));
        if (!r.bytes(s.bytes.data(), s.bytes.size(), "ONNX section")) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Writes the layout that parseEngine reads, in the current format version whatever
// desc.formatVersion says. Throws std::invalid_argument for a description that validateEngine
// refuses.
std::vector<uint8_t> serializeEngine(const EngineDesc& desc) {
    std::string error;
    // Comes first because the code below relies on it: open inputs have checked profiles, and kind
    // is one of two values, so the else branch further down means ONNX.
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
    // The payload goes to its own writer because its length has to be written in front of it.
    Writer p;
    if (desc.kind == ExecutorKind::kRecorded) {
        p.u32(static_cast<uint32_t>(desc.recorded.size()));
        for (const RecordedOutputs& set : desc.recorded) {
            for (const std::vector<float>& t : set.tensors) {
                // The values that follow are stored as float32, also for an int32 binding.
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
    // out() returns a reference, so the move hands over the buffer without copying it; w is not
    // used afterwards.
    return std::move(w.out());
}

// Works through the header, the binding table and the payload, checking each stage before the next
// one uses it. out is assigned after everything has passed; on failure it keeps its old value and
// error says why.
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
    // The version is checked at once because it governs how the binding records are read. If the
    // read itself fails, the error stays in r and is reported further down.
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
    // Tests the smallest possible table before allocating: a record takes at least
    // kBindingFixedBytes, even with an empty name. A count above the quotient means that the
    // product exceeds what is left, so need() fails and supplies the message.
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
    // Has to precede the payload: parseRecorded uses countOutputs and fullCount, which rely on
    // valid dims and at least one output.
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
    // Exact equality refuses both a cut file and trailing bytes, and makes sure that sub() below
    // succeeds.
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
    desc.formatVersion = version;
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
    // Serialising comes first, so an invalid description throws before a file is created.
    const std::vector<uint8_t> bytes = serializeEngine(desc);
    // The container goes to a fresh file next to the target, which replaces the target
    // only once it is complete: a failed write leaves the old file (or none) as it was.
    static std::atomic<unsigned> counter{0};
    // The process id and the counter keep concurrent writers of one path apart, as in
    // model.engine.part-4242-0. In the same directory as the target, the part is normally on the
    // same file system, which rename needs.
    const std::string part =
        path + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    std::ofstream f(part, std::ios::binary | std::ios::trunc);
    if (!f) {
        throw std::runtime_error("cannot open '" + path + "' for writing");
    }
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a full disk may show up only here; the test below covers both
    // the write and the close.
    f.close();
    if (!f) {
        std::remove(part.c_str());
        throw std::runtime_error("cannot write '" + path + "'");
    }
    // POSIX rename replaces an existing target in one step, so a reader sees either the old file
    // or the new one.
    if (std::rename(part.c_str(), path.c_str()) != 0) {
        // Saved first, as std::remove may change errno.
        const std::string why = std::strerror(errno);
        std::remove(part.c_str());
        throw std::runtime_error("cannot write '" + path + "': " + why);
    }
}

std::vector<uint8_t> readFileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        throw std::runtime_error("cannot open '" + path + "'");
    }
    // The extra parentheses keep this from being parsed as a function declaration. The iterators
    // deliver raw bytes without skipping white space. An empty file gives an empty vector, which
    // parseEngine refuses.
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
