// The engine container: round trips and a table of bad files, each rejected by
// deserializeCudaEngine with exactly one kERROR line.

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <quarrow/platform/cpu/engine_file.h>
#include <quarrow/platform/platform.h>

#include "support/device_bindings.h"
#include "support/engine_builders.h"

namespace {

namespace cpu = quarrow::cpu;
namespace qt = quarrow::test;
using Severity = nvinfer1::ILogger::Severity;

// Writes the container field by field, independently of serializeEngine, so that each
// case can break exactly one field. The defaults make a valid recorded engine: input
// "in" 2 x 3, output "out" 2 x 2, max batch 2, one set {1, 2, 3, 4}.
struct RawBinding {
    std::string name;
    uint32_t nameLength;  // normally name.size()
    uint8_t isInput;
    uint32_t dataType = 0;
    int32_t nbDims;
    std::vector<int32_t> d;  // padded to eight entries
    // Version 2, inputs with a -1 entry: min, opt and max, each padded to eight entries.
    std::vector<std::vector<int32_t>> profile = {};
};

struct RawFile {
    std::string magic = "QRWENGIN";
    uint32_t version = 2;
    uint32_t flags = 0;
    int32_t maxBatch = 2;
    std::vector<RawBinding> bindings{{"in", 2, 1, 0, 2, {2, 3}}, {"out", 3, 0, 0, 2, {2, 2}}};
    int64_t bindingCount = -1;  // -1: bindings.size()
    uint32_t kind = 2;
    std::vector<uint8_t> payload;
    int64_t payloadLength = -1;  // -1: payload.size()
    std::vector<uint8_t> trailing;

    RawFile() { payload = recordedPayload(1, {{4, {1, 2, 3, 4}}}); }

    static void put32(std::vector<uint8_t>& out, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    static void put64(std::vector<uint8_t>& out, uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    static void putFloat(std::vector<uint8_t>& out, float f) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        put32(out, bits);
    }
    static void putString(std::vector<uint8_t>& out, const std::string& s) {
        put32(out, static_cast<uint32_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }

    // set count, then per tensor: declared length and values.
    static std::vector<uint8_t> recordedPayload(
        uint32_t sets, const std::vector<std::pair<uint64_t, std::vector<float>>>& tensors) {
        std::vector<uint8_t> p;
        put32(p, sets);
        for (const auto& t : tensors) {
            put64(p, t.first);
            for (float f : t.second) {
                putFloat(p, f);
            }
        }
        return p;
    }

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out(magic.begin(), magic.end());
        put32(out, version);
        put32(out, flags);
        put32(out, static_cast<uint32_t>(maxBatch));
        put32(out, bindingCount < 0 ? static_cast<uint32_t>(bindings.size())
                                    : static_cast<uint32_t>(bindingCount));
        for (const RawBinding& b : bindings) {
            put32(out, b.nameLength);
            out.insert(out.end(), b.name.begin(), b.name.end());
            out.push_back(b.isInput);
            put32(out, b.dataType);
            put32(out, static_cast<uint32_t>(b.nbDims));
            for (int i = 0; i < 8; ++i) {
                put32(out, static_cast<uint32_t>(i < static_cast<int>(b.d.size()) ? b.d[i] : 0));
            }
            for (const std::vector<int32_t>& p : b.profile) {
                for (int i = 0; i < 8; ++i) {
                    put32(out, static_cast<uint32_t>(i < static_cast<int>(p.size()) ? p[i] : 0));
                }
            }
        }
        put32(out, kind);
        put64(out, payloadLength < 0 ? payload.size() : static_cast<uint64_t>(payloadLength));
        out.insert(out.end(), payload.begin(), payload.end());
        out.insert(out.end(), trailing.begin(), trailing.end());
        return out;
    }
};

// An ONNX payload with a placeholder model; the parser rejects these before any model is
// loaded.
struct RawOnnx {
    uint32_t version = 1;
    uint64_t modelLength = 4;
    std::vector<uint8_t> model{1, 2, 3, 4};
    uint32_t flags = 0;
    float scale = 1.0f;
    uint32_t meanCount = 0;
    std::vector<float> mean;
    std::vector<std::string> names{"out"};
    int64_t nameCount = -1;
    std::vector<std::tuple<uint32_t, uint32_t, std::vector<uint8_t>>> sections;

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> p;
        RawFile::put32(p, version);
        RawFile::put64(p, modelLength);
        p.insert(p.end(), model.begin(), model.end());
        RawFile::put32(p, flags);
        RawFile::putFloat(p, scale);
        RawFile::put32(p, meanCount);
        for (float m : mean) {
            RawFile::putFloat(p, m);
        }
        RawFile::put32(p, nameCount < 0 ? static_cast<uint32_t>(names.size())
                                        : static_cast<uint32_t>(nameCount));
        for (const std::string& n : names) {
            RawFile::putString(p, n);
        }
        RawFile::put32(p, static_cast<uint32_t>(sections.size()));
        for (const auto& s : sections) {
            RawFile::put32(p, std::get<0>(s));
            RawFile::put32(p, std::get<1>(s));
            RawFile::put64(p, std::get<2>(s).size());
            p.insert(p.end(), std::get<2>(s).begin(), std::get<2>(s).end());
        }
        return p;
    }
};

class Container : public ::testing::Test {
  protected:
    void SetUp() override {
        runtime_.reset(nvinfer1::createInferRuntime(logger_));
        ASSERT_TRUE(runtime_);
    }

    // Expects the runtime to refuse the bytes with one kERROR line containing `reason`.
    void expectRejected(const std::vector<uint8_t>& bytes, const std::string& reason) {
        logger_.clear();
        nvinfer1::ICudaEngine* engine =
            runtime_->deserializeCudaEngine(bytes.data(), bytes.size(), nullptr);
        EXPECT_EQ(engine, nullptr);
        if (engine) {
            engine->destroy();
        }
        const auto messages = logger_.messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].first, Severity::kERROR);
        EXPECT_NE(messages[0].second.find(reason), std::string::npos)
            << "message: " << messages[0].second;
    }

    qt::RecordingLogger logger_;
    qt::RuntimePtr runtime_;
};

TEST_F(Container, HandWrittenFileMatchesTheSerializer) {
    const RawFile raw;
    cpu::EngineDesc desc;
    std::string error;
    ASSERT_TRUE(cpu::parseEngine(raw.bytes().data(), raw.bytes().size(), desc, error)) << error;
    EXPECT_EQ(cpu::serializeEngine(desc), raw.bytes());
    qt::EnginePtr engine(
        runtime_->deserializeCudaEngine(raw.bytes().data(), raw.bytes().size(), nullptr));
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->getNbBindings(), 2);

    // Files of format version 1, as earlier builds wrote them, read the same.
    RawFile v1;
    v1.version = 1;
    cpu::EngineDesc old;
    ASSERT_TRUE(cpu::parseEngine(v1.bytes().data(), v1.bytes().size(), old, error)) << error;
    EXPECT_EQ(cpu::serializeEngine(old), raw.bytes());

    // A dynamic batch with its profile, and an int32 output.
    RawFile dynamic;
    dynamic.maxBatch = 4;
    dynamic.bindings[0].d = {-1, 3};
    dynamic.bindings[0].profile = {{1, 3}, {2, 3}, {4, 3}};
    dynamic.bindings[1].d = {-1, 2};
    dynamic.bindings[1].dataType = 3;
    dynamic.payload = RawFile::recordedPayload(1, {{8, {1, 2, 3, 4, 5, 6, 7, 8}}});
    ASSERT_TRUE(cpu::parseEngine(dynamic.bytes().data(), dynamic.bytes().size(), desc, error))
        << error;
    EXPECT_TRUE(cpu::dynamicBatch(desc));
    EXPECT_EQ(desc.bindings[0].profile[1].d[0], 2);
    EXPECT_EQ(desc.bindings[1].type, nvinfer1::DataType::kINT32);
    EXPECT_EQ(cpu::serializeEngine(desc), dynamic.bytes());
}

TEST_F(Container, RoundTripKeepsEveryField) {
    cpu::EngineDesc desc = qt::detectionEngine(2, 4, 6, 3, 5, 2);
    desc.bindings[2].dims.d[6] = -3;  // unused entries are kept verbatim
    desc.recorded.push_back(qt::zeroOutputs(desc.bindings));
    desc.recorded[1].tensors[0][7] = std::numeric_limits<float>::quiet_NaN();
    desc.recorded[1].tensors[1][0] = -0.0f;
    const std::vector<uint8_t> bytes = cpu::serializeEngine(desc);
    cpu::EngineDesc back;
    std::string error;
    ASSERT_TRUE(cpu::parseEngine(bytes.data(), bytes.size(), back, error)) << error;
    EXPECT_EQ(cpu::serializeEngine(back), bytes);  // bit-exact, NaN and -0 included
    ASSERT_EQ(back.bindings.size(), 3u);
    EXPECT_EQ(back.bindings[2].dims.d[6], -3);
    EXPECT_EQ(back.bindings[1].name, "scores");
    EXPECT_TRUE(back.bindings[0].isInput);
    EXPECT_EQ(back.maxBatchSize, 2);

    cpu::EngineDesc onnx;
    onnx.kind = cpu::ExecutorKind::kOnnx;
    onnx.bindings = {qt::inputBinding("x", {1, 4, 4, 3}), qt::outputBinding("y", {1, 2})};
    onnx.onnx.model = {9, 8, 7};
    onnx.onnx.nhwcToNchw = true;
    onnx.onnx.inputScale = 0.25f;
    onnx.onnx.inputMean = {1, 2, 3};
    onnx.onnx.outputNames = {"net_y"};
    onnx.onnx.sections = {{7, false, {1, 2}}};
    const std::vector<uint8_t> onnxBytes = cpu::serializeEngine(onnx);
    ASSERT_TRUE(cpu::parseEngine(onnxBytes.data(), onnxBytes.size(), back, error)) << error;
    EXPECT_EQ(cpu::serializeEngine(back), onnxBytes);
    EXPECT_EQ(back.onnx.inputMean, (std::vector<float>{1, 2, 3}));
    ASSERT_EQ(back.onnx.sections.size(), 1u);
    EXPECT_EQ(back.onnx.sections[0].tag, 7u);
}

TEST_F(Container, TruncationAtEveryByteIsRejected) {
    cpu::EngineDesc onnx;
    onnx.kind = cpu::ExecutorKind::kOnnx;
    onnx.bindings = {qt::inputBinding("x", {1, 2, 2, 3}), qt::outputBinding("y", {1, 2})};
    onnx.onnx.model = {1, 2, 3};
    onnx.onnx.nhwcToNchw = true;
    onnx.onnx.inputMean = {1, 2, 3};
    onnx.onnx.outputNames = {"y"};
    onnx.onnx.sections = {{3, false, {4, 5}}};
    for (const std::vector<uint8_t>& full : {RawFile().bytes(), cpu::serializeEngine(onnx)}) {
        for (size_t n = 0; n < full.size(); ++n) {
            SCOPED_TRACE(n);
            // A copy of exactly n bytes, so that reading past it is caught by ASan.
            const std::vector<uint8_t> cut(full.begin(), full.begin() + n);
            logger_.clear();
            EXPECT_EQ(runtime_->deserializeCudaEngine(n ? cut.data() : nullptr, n, nullptr),
                      nullptr);
            ASSERT_EQ(logger_.count(Severity::kERROR), 1u);
            ASSERT_EQ(logger_.messages().size(), 1u);
        }
    }
}

TEST_F(Container, BadFieldsAreRejectedWithAReason) {
    using Mutate = std::function<void(RawFile&)>;
    const auto onnxPayload = [](const std::function<void(RawOnnx&)>& change) {
        return [change](RawFile& f) {
            f.kind = 1;
            RawOnnx o;
            change(o);
            f.payload = o.bytes();
        };
    };
    struct Case {
        const char* what;
        Mutate mutate;
        const char* reason;
    };
    const Case cases[] = {
        {"bad magic", [](RawFile& f) { f.magic = "QRWENGIX"; }, "bad magic"},
        {"later format version", [](RawFile& f) { f.version = 3; }, "format version 3"},
        {"format version zero", [](RawFile& f) { f.version = 0; }, "format version 0"},
        {"unknown flags", [](RawFile& f) { f.flags = 6; }, "unknown engine flags"},
        {"max batch zero", [](RawFile& f) { f.maxBatch = 0; }, "max batch size 0"},
        {"max batch negative", [](RawFile& f) { f.maxBatch = -2; }, "max batch size -2"},
        {"no bindings", [](RawFile& f) { f.bindingCount = 0; }, "binding count 0"},
        {"too many bindings", [](RawFile& f) { f.bindingCount = 65; }, "binding count 65"},
        {"huge binding count", [](RawFile& f) { f.bindingCount = 0xFFFFFFFF; }, "binding count"},
        {"binding count beyond the file", [](RawFile& f) { f.bindingCount = 40; }, "truncated"},
        {"huge name length", [](RawFile& f) { f.bindings[0].nameLength = 0xFFFFFFF0; },
         "more than the limit"},
        {"name length beyond the file", [](RawFile& f) { f.bindings[1].nameLength = 3000; },
         "truncated"},
        {"direction byte", [](RawFile& f) { f.bindings[0].isInput = 2; }, "direction"},
        {"half-precision binding", [](RawFile& f) { f.bindings[1].dataType = 1; }, "data type 1"},
        {"int32 binding in a version 1 file",
         [](RawFile& f) {
             f.version = 1;
             f.bindings[1].dataType = 3;
         },
         "data type 3"},
        {"nbDims zero", [](RawFile& f) { f.bindings[0].nbDims = 0; }, "nbDims 0"},
        {"nbDims nine", [](RawFile& f) { f.bindings[0].nbDims = 9; }, "nbDims 9"},
        {"nbDims negative", [](RawFile& f) { f.bindings[0].nbDims = -1; }, "nbDims -1"},
        {"zero dimension",
         [](RawFile& f) {
             f.bindings[0].d = {2, 0};
         },
         "d[1] = 0"},
        {"negative dimension",
         [](RawFile& f) {
             f.bindings[1].d = {2, -4};
         },
         "d[1] = -4"},
        {"product overflow",
         [](RawFile& f) {
             f.bindings[0].nbDims = 4;
             f.bindings[0].d = {2, 65536, 65536, 65536};
         },
         "product of the dimensions"},
        {"product beyond int32 bytes",
         [](RawFile& f) {
             f.bindings[0].nbDims = 3;
             f.bindings[0].d = {2, 32768, 8192};
         },
         "product of the dimensions"},
        {"batch dimension differs",
         [](RawFile& f) {
             f.bindings[1].d = {3, 2};
         },
         "differs from the max batch size"},
        {"no input", [](RawFile& f) { f.bindings[0].isInput = 0; }, "no input binding"},
        {"no output", [](RawFile& f) { f.bindings[1].isInput = 1; }, "no output binding"},
        {"repeated name",
         [](RawFile& f) {
             f.bindings[1].name = "in";
             f.bindings[1].nameLength = 2;
         },
         "repeats the name"},
        // Implicit batch: every binding's buffer holds max batch items.
        {"implicit batch with a one-item tensor", [](RawFile& f) { f.flags = 1; },
         "holds 4 values, the binding 8"},
        {"implicit batch with a dynamic dimension",
         [](RawFile& f) {
             f.flags = 1;
             f.bindings[1].d = {2, -1};
         },
         "only an explicit-batch input may be"},
        {"dynamic batch on one binding only",
         [](RawFile& f) {
             f.bindings[0].d = {-1, 3};
             f.bindings[0].profile = {{1, 3}, {1, 3}, {2, 3}};
         },
         "is fixed while binding 0's is dynamic"},
        {"dynamic output dimension",
         [](RawFile& f) {
             f.bindings[1].d = {2, -1};
         },
         "only an explicit-batch input may be"},
        {"profile minimum above its maximum",
         [](RawFile& f) {
             f.bindings[0].d = {2, -1};
             f.bindings[0].profile = {{2, 4}, {2, 3}, {2, 3}};
         },
         "profile entry d[1] = 4..3..3"},
        {"profile changes a fixed entry",
         [](RawFile& f) {
             f.bindings[0].d = {2, -1};
             f.bindings[0].profile = {{1, 1}, {2, 3}, {2, 3}};
         },
         "profile entry d[0] = 1..2..2"},
        {"profile's largest batch differs from the max batch",
         [](RawFile& f) {
             f.bindings[0].d = {-1, 3};
             f.bindings[0].profile = {{1, 3}, {1, 3}, {3, 3}};
             f.bindings[1].d = {-1, 2};
         },
         "largest batch 3 differs from the max batch size 2"},
        // An engine must run its max batch: a profile that stops short cannot.
        {"profile's largest batch below the max batch",
         [](RawFile& f) {
             f.bindings[0].d = {-1, 3};
             f.bindings[0].profile = {{1, 3}, {1, 3}, {1, 3}};
             f.bindings[1].d = {-1, 2};
         },
         "largest batch 1 differs from the max batch size 2"},
        {"profile minimum of 0 on a dynamic batch",
         [](RawFile& f) {
             f.bindings[0].d = {-1, 3};
             f.bindings[0].profile = {{0, 3}, {1, 3}, {2, 3}};
             f.bindings[1].d = {-1, 2};
         },
         "profile entry d[0] = 0..1..2"},
        {"profile minimum of 0 on an item dimension",
         [](RawFile& f) {
             f.bindings[0].d = {2, -1};
             f.bindings[0].profile = {{2, 0}, {2, 3}, {2, 3}};
         },
         "profile entry d[1] = 0..3..3"},
        {"profile missing from the file",
         [](RawFile& f) {
             f.bindings[0].d = {2, -1};
             f.payload.resize(8);
         },
         "truncated"},
        {"unknown executor", [](RawFile& f) { f.kind = 3; }, "unknown executor kind 3"},
        {"payload length too large", [](RawFile& f) { f.payloadLength = 1000; }, "payload length"},
        {"payload length too small", [](RawFile& f) { f.payloadLength = 4; }, "payload length"},
        {"huge payload length", [](RawFile& f) { f.payloadLength = INT64_MAX; }, "payload length"},
        {"trailing bytes in the payload",
         [](RawFile& f) {
             f.payload.insert(f.payload.end(), {0, 0, 0});
         },
         "unexpected bytes"},
        {"bytes after the payload", [](RawFile& f) { f.trailing = {1}; }, "payload length"},
        {"no recorded set", [](RawFile& f) { f.payload = RawFile::recordedPayload(0, {}); },
         "set count 0"},
        {"huge set count",
         [](RawFile& f) {
             f.payload = RawFile::recordedPayload(0xFFFFFFFF, {{4, {1, 2, 3, 4}}});
         },
         "set count"},
        {"tensor of the wrong size",
         [](RawFile& f) {
             f.payload = RawFile::recordedPayload(1, {{3, {1, 2, 3}}});
         },
         "holds 3 values"},
        {"tensor larger than its binding",
         [](RawFile& f) {
             f.payload = RawFile::recordedPayload(1, {{5, {1, 2, 3, 4, 5}}});
         },
         "holds 5 values, the binding 4"},
        {"tensor length beyond the payload",
         [](RawFile& f) {
             f.payload = RawFile::recordedPayload(2, {{4, {1, 2, 3, 4}}});
         },
         "truncated"},
        {"ONNX payload version", onnxPayload([](RawOnnx& o) { o.version = 9; }),
         "payload version 9"},
        {"ONNX model length beyond the payload",
         onnxPayload([](RawOnnx& o) { o.modelLength = UINT64_MAX; }), "ONNX model"},
        {"empty ONNX model", onnxPayload([](RawOnnx& o) {
             o.modelLength = 0;
             o.model.clear();
         }),
         "empty"},
        {"unknown ONNX flags", onnxPayload([](RawOnnx& o) { o.flags = 2; }), "input flags"},
        {"huge mean count", onnxPayload([](RawOnnx& o) { o.meanCount = 0x40000000; }),
         "ONNX input mean"},
        // The 15 bytes after the count (name count, "out", section count) hold three floats
        // and a byte: a count of 4 is refused as a whole, before any mean is read.
        {"mean count one past the payload", onnxPayload([](RawOnnx& o) { o.meanCount = 4; }),
         "ONNX input mean of 4 values"},
        {"mean of the wrong channel count", onnxPayload([](RawOnnx& o) {
             o.meanCount = 2;
             o.mean = {1, 2};
         }),
         "input mean has 2 values for an input of 3 channels"},
        {"output names do not match the bindings", onnxPayload([](RawOnnx& o) {
             o.names = {"a", "b"};
         }),
         "names 2 network outputs"},
        {"huge output name count", onnxPayload([](RawOnnx& o) { o.nameCount = 1 << 30; }),
         "output name count"},
        {"empty output name", onnxPayload([](RawOnnx& o) { o.names = {""}; }), "empty"},
        {"NHWC without three item dims", onnxPayload([](RawOnnx& o) { o.flags = 1; }),
         "NHWC input binding needs"},
        {"unknown required section", onnxPayload([](RawOnnx& o) {
             o.sections = {{5, 1, {1}}};
         }),
         "unknown required ONNX payload section 5"},
        {"section beyond the payload",
         [](RawFile& f) {
             f.kind = 1;
             RawOnnx o;
             o.sections = {{5, 0, {1, 2, 3, 4}}};
             f.payload = o.bytes();
             f.payload.resize(f.payload.size() - 2);
         },
         "ONNX section"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawFile f;
        c.mutate(f);
        expectRejected(f.bytes(), c.reason);
    }
    expectRejected({}, "empty engine blob");
}

TEST_F(Container, RandomByteFlipsNeverCrash) {
    // Parses or refuses, with one line for a refusal; ASan and UBSan watch the reads.
    const std::vector<uint8_t> good = RawFile().bytes();
    std::mt19937 rng(1234);
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> bytes = good;
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < flips; ++i) {
            bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        logger_.clear();
        nvinfer1::ICudaEngine* engine =
            runtime_->deserializeCudaEngine(bytes.data(), bytes.size(), nullptr);
        if (engine) {
            engine->destroy();
            EXPECT_EQ(logger_.messages().size(), 0u);
        } else {
            EXPECT_EQ(logger_.count(Severity::kERROR), 1u);
        }
    }
}

TEST(EngineDescription, SerializerRefusesWhatCouldNotBeReadBack) {
    // The parser checks each recorded length as it reads it; the serializer must refuse
    // the same descriptions on its own.
    struct Case {
        const char* what;
        std::function<void(cpu::EngineDesc&)> mutate;
        const char* reason;
    } cases[] = {
        {"tensor one value short", [](cpu::EngineDesc& d) { d.recorded[0].tensors[0].pop_back(); },
         "holds 3 values, the binding 4"},
        {"tensor one value long",
         [](cpu::EngineDesc& d) { d.recorded[0].tensors[0].push_back(0.5f); },
         "holds 5 values, the binding 4"},
        {"zero dimension",
         [](cpu::EngineDesc& d) {
             d.bindings[1].dims = qt::makeDims({1, 0});
         },
         "d[1] = 0"},
        {"no recorded set", [](cpu::EngineDesc& d) { d.recorded.clear(); },
         "at least one set of outputs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cpu::EngineDesc desc = qt::classificationEngine(1, 2, 2, 3, 4);
        c.mutate(desc);
        try {
            cpu::serializeEngine(desc);
            ADD_FAILURE() << "serialised";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }

    qt::TempDir dir;
    EXPECT_THROW(cpu::readEngineFile(dir.file("missing.bin")), std::runtime_error);
    EXPECT_THROW(
        cpu::writeEngineFile(dir.file("no/such/dir.bin"), qt::classificationEngine(1, 2, 2, 3, 4)),
        std::runtime_error);
}

// A write that fails part way (here: the file-size limit, hit in a child process) throws
// and leaves the engine already at the path intact, with no partial file beside it;
// a write that succeeds replaces it whole.
TEST(ContainerFile, FailedWriteKeepsThePreviousFile) {
    namespace fs = std::filesystem;
    qt::TempDir dir;
    const std::string path = dir.file("model.engine");
    const cpu::EngineDesc small = qt::classificationEngine(1, 2, 2, 3, 4);
    const cpu::EngineDesc large = qt::classificationEngine(4, 8, 8, 3, 4000);
    cpu::writeEngineFile(path, small);
    const std::vector<uint8_t> before = cpu::readFileBytes(path);
    ASSERT_LT(before.size(), cpu::serializeEngine(large).size() / 2);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlim_t cap = static_cast<rlim_t>(before.size() + 16);
        const rlimit limit{cap, cap};
        setrlimit(RLIMIT_FSIZE, &limit);
        int code = 2;
        try {
            cpu::writeEngineFile(path, large);
        } catch (const std::runtime_error&) {
            code = 0;
        }
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write did not throw";
    EXPECT_EQ(cpu::readFileBytes(path), before);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"model.engine"});

    cpu::writeEngineFile(path, large);
    EXPECT_EQ(cpu::readFileBytes(path), cpu::serializeEngine(large));
}

}  // namespace
