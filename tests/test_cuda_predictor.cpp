#include <quarrow/models/base_model.h>

#include <chrono>
#include <fstream>
#include <future>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quarrow/platform/cpu/engine_file.h>
#include <quarrow/platform/cpu/test_control.h>

#include "support/capture_streams.h"
#include "support/engine_builders.h"
#include "support/execute_capture.h"

namespace {

using quarrow::CudaPredictor;
using quarrow::cpu::BindingDesc;
using quarrow::cpu::EngineDesc;
using quarrow::cpu::RecordedOutputs;
using quarrow::test::CaptureStreams;
using quarrow::test::makeDims;
using quarrow::test::TempDir;
namespace control = quarrow::cpu::test;

// Bindings: the first is the input. Execution k of a context returns output values
// 1000 * k + 100 * binding + index.
EngineDesc recordedEngine(std::vector<nvinfer1::Dims> bindingDims, int maxBatch, int runs = 1,
                          bool implicitBatch = false) {
    EngineDesc desc;
    desc.maxBatchSize = maxBatch;
    desc.implicitBatch = implicitBatch;
    desc.kind = quarrow::cpu::ExecutorKind::kRecorded;
    for (size_t b = 0; b < bindingDims.size(); ++b) {
        BindingDesc binding;
        binding.name = b == 0 ? "input" : "output" + std::to_string(b);
        binding.isInput = b == 0;
        binding.dims = bindingDims[b];
        desc.bindings.push_back(binding);
    }
    for (int k = 0; k < runs; ++k) {
        RecordedOutputs outputs = quarrow::test::zeroOutputs(desc);
        for (size_t b = 1; b < bindingDims.size(); ++b) {
            std::vector<float>& tensor = outputs.tensors[b - 1];
            for (size_t i = 0; i < tensor.size(); ++i) {
                tensor[i] = static_cast<float>(1000 * k + 100 * b + i);
            }
        }
        desc.recorded.push_back(outputs);
    }
    return desc;
}

// dims with entries past nbDims set as given: the container keeps them verbatim, as a
// runtime may report leftovers there.
nvinfer1::Dims withTail(nvinfer1::Dims d, std::initializer_list<int> tail) {
    int i = d.nbDims;
    for (int v : tail) {
        d.d[i++] = v;
    }
    return d;
}

bool allReleased() {
    const control::LiveCounts c = control::liveCounts();
    return c.deviceAllocations == 0 && c.streams == 0 && c.runtimes == 0 && c.engines == 0 &&
           c.contexts == 0;
}

class CudaPredictorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        control::reset();
        ASSERT_TRUE(allReleased());
        goodPath = quarrow::test::writeEngine(
            dir.path(), recordedEngine({makeDims({1, 4, 4, 3}), makeDims({1, 5})}, 1));
    }
    void TearDown() override {
        EXPECT_TRUE(allReleased());
        control::reset();
    }

    TempDir dir;
    std::string goodPath;
};

enum class Fault { kNone, kNoDevice, kRuntime, kContext, kStream };
enum class File { kGood, kMissing, kEmpty, kCorrupt, kTruncated, kDirectory, kEndless };

struct InitCase {
    const char* name;
    Fault fault;
    File file;
    int deviceID;
    int status;
    // Live objects while the runner exists: runtimes, engines, contexts, streams.
    long runtimes, engines, contexts, streams;
};

const InitCase kInitCases[] = {
    {"ready", Fault::kNone, File::kGood, 0, 0, 1, 1, 1, 1},
    {"no device", Fault::kNoDevice, File::kGood, 0, -1, 0, 0, 0, 0},
    {"device id equals the count", Fault::kNone, File::kGood, 1, -1, 0, 0, 0, 0},
    {"runtime creation fails", Fault::kRuntime, File::kGood, 0, -2, 0, 0, 0, 0},
    {"missing file", Fault::kNone, File::kMissing, 0, -3, 1, 0, 0, 0},
    {"empty file", Fault::kNone, File::kEmpty, 0, -5, 1, 0, 0, 0},
    {"corrupt file", Fault::kNone, File::kCorrupt, 0, -5, 1, 0, 0, 0},
    {"truncated engine", Fault::kNone, File::kTruncated, 0, -5, 1, 0, 0, 0},
    // A directory opens as a stream on Linux but yields no bytes.
    {"directory", Fault::kNone, File::kDirectory, 0, -5, 1, 0, 0, 0},
    // A device without an end: nothing is read, rather than reading for ever.
    {"endless device", Fault::kNone, File::kEndless, 0, -5, 1, 0, 0, 0},
    {"context creation fails", Fault::kContext, File::kGood, 0, -7, 1, 1, 0, 0},
    {"stream creation fails", Fault::kStream, File::kGood, 0, -8, 1, 1, 1, 0},
};

TEST_F(CudaPredictorTest, InitStatusesAndPartlyBuiltStates) {
    std::string good;
    {
        std::ifstream in(goodPath, std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), {});
    }
    for (const InitCase& c : kInitCases) {
        SCOPED_TRACE(c.name);
        control::reset();
        std::string path = goodPath;
        switch (c.file) {
            case File::kGood:
                break;
            case File::kMissing:
                path = dir.file("missing.engine");
                break;
            case File::kEmpty:
                path = dir.file("empty.engine");
                std::ofstream(path, std::ios::binary).flush();
                break;
            case File::kCorrupt:
                path = dir.file("corrupt.engine");
                std::ofstream(path, std::ios::binary) << "this is not an engine";
                break;
            case File::kTruncated:
                path = dir.file("truncated.engine");
                std::ofstream(path, std::ios::binary) << good.substr(0, good.size() / 2);
                break;
            case File::kDirectory:
                path = dir.path();
                break;
            case File::kEndless:
                path = "/dev/zero";
                break;
        }
        switch (c.fault) {
            case Fault::kNone:
                break;
            case Fault::kNoDevice:
                control::setDeviceCount(0);
                break;
            case Fault::kRuntime:
                control::failNextRuntimeCreation();
                break;
            case Fault::kContext:
                control::failNextContextCreation();
                break;
            case Fault::kStream:
                control::failNextStreamCreation();
                break;
        }
        {
            CaptureStreams capture;  // keeps the runtime's complaints out of the test log
            CudaPredictor predictor;
            EXPECT_EQ(predictor.init(path, c.deviceID, false), c.status);
            const control::LiveCounts live = control::liveCounts();
            EXPECT_EQ(live.runtimes, c.runtimes);
            EXPECT_EQ(live.engines, c.engines);
            EXPECT_EQ(live.contexts, c.contexts);
            EXPECT_EQ(live.streams, c.streams);
            // Every path leaves the lock free.
            ASSERT_TRUE(quarrow::mtx.try_lock());
            quarrow::mtx.unlock();
        }
        EXPECT_TRUE(allReleased());
    }
}

TEST_F(CudaPredictorTest, DeviceCountIsCheckedBeforeTakingTheLock) {
    control::setDeviceCount(2);
    CudaPredictor predictor;
    std::future<int> status;
    {
        std::lock_guard<std::mutex> held(quarrow::mtx);
        status = std::async(std::launch::async, [&] { return predictor.init(goodPath, 2, false); });
        ASSERT_EQ(status.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "init blocked on the lock";
    }
    EXPECT_EQ(status.get(), -1);
    CudaPredictor second;
    EXPECT_EQ(second.init(goodPath, 1, false), 0);  // the last device is valid
}

// The stream goes before the lock is taken; context, engine and runtime wait for it.
TEST_F(CudaPredictorTest, DestructorReleasesTheStreamOutsideTheLock) {
    auto predictor = std::make_unique<CudaPredictor>();
    ASSERT_EQ(predictor->init(goodPath, 0, false), 0);
    std::future<void> destroyed;
    {
        std::lock_guard<std::mutex> held(quarrow::mtx);
        destroyed = std::async(std::launch::async, [&] { predictor.reset(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (control::liveCounts().streams != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(control::liveCounts().streams, 0);
        EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
            << "the destructor did not wait for the lock";
        const control::LiveCounts live = control::liveCounts();
        EXPECT_EQ(live.contexts, 1);
        EXPECT_EQ(live.engines, 1);
        EXPECT_EQ(live.runtimes, 1);
    }
    destroyed.get();
}

TEST_F(CudaPredictorTest, RejectedEngineIsReportedThroughTheSharedSink) {
    const std::string path = dir.file("corrupt.engine");
    std::ofstream(path, std::ios::binary) << "garbage";
    CaptureStreams capture;
    CudaPredictor predictor;
    ASSERT_EQ(predictor.init(path, 0, false), -5);
    // Whole error lines: the stamp on standard output, the rest on standard error.
    std::istringstream lines(capture.combined());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        char prefix = 0;
        EXPECT_TRUE(quarrow::test::parseLogLine(line, &prefix)) << line;
        EXPECT_EQ(prefix, 'E') << line;
        ++count;
    }
    EXPECT_GE(count, 1);
    EXPECT_EQ(capture.err().rfind("[E] [TRT] ", 0), 0u) << capture.err();
}

TEST_F(CudaPredictorTest, VerboseChangesNothing) {
    const std::string corrupt = dir.file("corrupt.engine");
    std::ofstream(corrupt, std::ios::binary) << "garbage";
    for (const std::string& path : {goodPath, corrupt}) {
        SCOPED_TRACE(path);
        std::string quietErr, loudErr;
        int quietStatus = 0, loudStatus = 0;
        {
            CaptureStreams capture;
            CudaPredictor predictor;
            quietStatus = predictor.init(path, 0, false);
            quietErr = capture.err();
        }
        {
            CaptureStreams capture;
            CudaPredictor predictor;
            loudStatus = predictor.init(path, 0, true);
            loudErr = capture.err();
        }
        EXPECT_EQ(quietStatus, loudStatus);
        EXPECT_EQ(quietErr, loudErr);
    }
}

enum class Query { kYolo, kHwc, kChw, kVehicle };

enum class Batch { kFixed, kImplicit, kDynamic };

struct SizeCase {
    const char* name;
    Query query;
    std::vector<nvinfer1::Dims> bindings;
    Batch form;
    // The engine's max batch: implicit batch limit, or the dynamic profile's largest.
    int maxBatch = 0;
    // batch, C, H, W, then the three output values in the query's order.
    std::vector<int> expected;
};

TEST_F(CudaPredictorTest, SizeQueriesReadTheDocumentedEntries) {
    const std::vector<SizeCase> cases = {
        {"yolo",
         Query::kYolo,
         {makeDims({4, 416, 608, 3}), makeDims({4, 100, 7}), makeDims({4, 100, 1, 4})},
         Batch::kFixed,
         0,
         {4, 3, 416, 608, 100, 7, 4}},
        // Entries past nbDims are passed through as they read, without a clamp.
        {"yolo unclamped",
         Query::kYolo,
         {makeDims({1, 32, 64, 3}), withTail(makeDims({1, 9}), {-3}), makeDims({1, 9, 4})},
         Batch::kFixed,
         0,
         {1, 3, 32, 64, 9, -3, 0}},
        {"hwc",
         Query::kHwc,
         {makeDims({2, 224, 160, 3}), makeDims({2, 10, 6, 5})},
         Batch::kFixed,
         0,
         {2, 3, 224, 160, 10, 6, 5}},
        {"chw",
         Query::kChw,
         {makeDims({2, 3, 224, 160}), makeDims({2, 10, 6, 5})},
         Batch::kFixed,
         0,
         {2, 3, 224, 160, 10, 6, 5}},
        {"chw clamped",
         Query::kChw,
         {makeDims({8, 3, 96, 64}), withTail(makeDims({8, 11}), {-1, 0})},
         Batch::kFixed,
         0,
         {8, 3, 96, 64, 11, 1, 1}},
        {"hwc clamped",
         Query::kHwc,
         {makeDims({8, 96, 64, 3}), makeDims({8, 11, 2})},
         Batch::kFixed,
         0,
         {8, 3, 96, 64, 11, 2, 1}},
        // No batch dimension: the batch is 1 whatever the engine says.
        {"vehicle",
         Query::kVehicle,
         {makeDims({3, 64, 128}), makeDims({12, 2, 3})},
         Batch::kImplicit,
         1,
         {1, 3, 64, 128, 12, 2, 3}},
        {"vehicle with a leading 4",
         Query::kVehicle,
         {makeDims({4, 64, 128}), makeDims({4, 5})},
         Batch::kFixed,
         0,
         {1, 4, 64, 128, 4, 5, 1}},
        // An implicit batch goes in front of the dims the batch-first layouts read ...
        {"yolo, implicit batch",
         Query::kYolo,
         {makeDims({416, 608, 3}), makeDims({100, 7}), makeDims({100, 1, 4})},
         Batch::kImplicit,
         3,
         {3, 3, 416, 608, 100, 7, 4}},
        {"chw, implicit batch",
         Query::kChw,
         {makeDims({3, 96, 64}), makeDims({11})},
         Batch::kImplicit,
         5,
         {5, 3, 96, 64, 11, 1, 1}},
        // ... and is the batch of the layout without a batch dimension.
        {"vehicle, implicit batch of 4",
         Query::kVehicle,
         {makeDims({3, 64, 128}), makeDims({12, 1, 1})},
         Batch::kImplicit,
         4,
         {4, 3, 64, 128, 12, 1, 1}},
        // A dynamic batch reads as the profile's largest, outputs included.
        {"yolo, dynamic batch",
         Query::kYolo,
         {makeDims({-1, 32, 64, 3}), makeDims({-1, 9, 2}), makeDims({-1, 9, 1, 4})},
         Batch::kDynamic,
         6,
         {6, 3, 32, 64, 9, 2, 4}},
        {"vehicle clamped",
         Query::kVehicle,
         {makeDims({3, 64, 128}), withTail(makeDims({12}), {-5})},
         Batch::kImplicit,
         1,
         {1, 3, 64, 128, 12, 1, 1}},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int maxBatch = c.form == Batch::kFixed ? c.bindings[0].d[0] : c.maxBatch;
        EngineDesc desc = recordedEngine({}, maxBatch, 0, c.form == Batch::kImplicit);
        for (size_t b = 0; b < c.bindings.size(); ++b) {
            BindingDesc binding;
            binding.name = "b" + std::to_string(b);
            binding.isInput = b == 0;
            binding.dims = c.bindings[b];
            desc.bindings.push_back(binding);
        }
        if (c.form == Batch::kDynamic) {
            BindingDesc& in = desc.bindings[0];
            in.profile[0] = in.profile[1] = in.profile[2] = in.dims;
            in.profile[0].d[0] = in.profile[1].d[0] = 1;
            in.profile[2].d[0] = maxBatch;
        }
        desc.recorded = {quarrow::test::zeroOutputs(desc)};
        const std::string path = quarrow::test::writeEngine(dir.path(), desc);
        CudaPredictor predictor;
        ASSERT_EQ(predictor.init(path, 0, false), 0);
        std::vector<int> v(7, -9);
        int status = -9;
        switch (c.query) {
            case Query::kYolo:
                status = predictor.getSizeYolo(v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
                break;
            case Query::kHwc:
                status = predictor.getSize(v[0], v[1], v[2], v[3], v[4], v[5], v[6], quarrow::HWC);
                break;
            case Query::kChw:
                status = predictor.getSize(v[0], v[1], v[2], v[3], v[4], v[5], v[6], quarrow::CHW);
                break;
            case Query::kVehicle:
                status = predictor.getSizeVehicle(v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
                break;
        }
        EXPECT_EQ(status, 0);
        EXPECT_EQ(v, c.expected);
    }
}

// Device buffers for one run of an engine with one output, owned by the test as a model
// would own them.
struct Buffers {
    Buffers(size_t inputCount, size_t outputCount) {
        cudaMalloc(&input, inputCount * sizeof(float));
        cudaMalloc(&output, outputCount * sizeof(float));
        bindings = {input, output};
    }
    ~Buffers() {
        cudaFree(input);
        cudaFree(output);
    }
    void* input = nullptr;
    void* output = nullptr;
    std::vector<void*> bindings;
};

TEST_F(CudaPredictorTest, InferRunsTheEngineOverTheCallersBuffers) {
    const std::string path = quarrow::test::writeEngine(
        dir.path(), recordedEngine({makeDims({2, 2, 2, 3}), makeDims({2, 3})}, 2, 2));
    CudaPredictor predictor;
    ASSERT_EQ(predictor.init(path, 0, false), 0);
    Buffers buffers(24, 6);
    std::vector<float> input(24);
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = 0.5f * static_cast<float>(i);
    }
    cudaMemcpy(buffers.input, input.data(), input.size() * sizeof(float), cudaMemcpyHostToDevice);
    const std::vector<void*> before = buffers.bindings;

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const int batch = 2 - run;
        ASSERT_EQ(predictor.infer(buffers.bindings, batch), 0);
        EXPECT_EQ(buffers.bindings, before);  // passed through unchanged
        const control::ExecuteRecord record = control::lastExecute();
        EXPECT_EQ(record.batch, 2);  // an explicit-batch engine runs its whole batch
        ASSERT_EQ(record.inputs.size(), 1u);
        EXPECT_EQ(record.inputs[0], input);
        std::vector<float> output(6);
        cudaMemcpy(output.data(), buffers.output, output.size() * sizeof(float),
                   cudaMemcpyDeviceToHost);
        for (size_t i = 0; i < output.size(); ++i) {
            EXPECT_EQ(output[i], static_cast<float>(1000 * run + 100 + i));
        }
    }
}

TEST_F(CudaPredictorTest, InferStatuses) {
    CudaPredictor predictor;
    ASSERT_EQ(predictor.init(goodPath, 0, false), 0);
    Buffers buffers(48, 5);
    CaptureStreams capture;  // the runtime explains each refusal on the log sink
    EXPECT_EQ(predictor.infer(buffers.bindings, 1), 0);
    // More items than the engine's maximum batch: the engine refuses to run.
    EXPECT_EQ(predictor.infer(buffers.bindings, 2), -1);
    control::failNextExecute();
    EXPECT_EQ(predictor.infer(buffers.bindings, 1), -1);
    control::failNextStreamSynchronize();
    EXPECT_EQ(predictor.infer(buffers.bindings, 1), -2);
    EXPECT_EQ(predictor.infer(buffers.bindings, 1), 0);
    // A bindings list of another length never reaches the engine, which would read one
    // pointer per binding.
    const long runs = control::executeCount();
    std::vector<void*> shorter{buffers.input};
    std::vector<void*> longer{buffers.input, buffers.output, buffers.output};
    EXPECT_EQ(predictor.infer(shorter, 1), -1);
    EXPECT_EQ(predictor.infer(longer, 1), -1);
    EXPECT_EQ(control::executeCount(), runs);
}

// Input 2x2x3 and output 3 with a dynamic batch, profile 1 .. 4.
EngineDesc dynamicBatchEngine() {
    EngineDesc desc = recordedEngine({makeDims({4, 2, 2, 3}), makeDims({4, 3})}, 4);
    for (BindingDesc& b : desc.bindings) {
        b.dims.d[0] = -1;
    }
    desc.bindings[0].profile[0] = desc.bindings[0].profile[1] = desc.bindings[0].profile[2] =
        makeDims({4, 2, 2, 3});
    desc.bindings[0].profile[0].d[0] = 1;
    return desc;
}

// A dynamic batch: each run is set to the batch it is given, within the profile (1 .. 4).
TEST_F(CudaPredictorTest, DynamicBatchFollowsEachInfer) {
    CudaPredictor predictor;
    ASSERT_EQ(
        predictor.init(quarrow::test::writeEngine(dir.path(), dynamicBatchEngine()), 0, false), 0);
    Buffers buffers(48, 12);
    for (int batch : {1, 3, 4, 3}) {
        SCOPED_TRACE(batch);
        ASSERT_EQ(predictor.infer(buffers.bindings, batch), 0);
        EXPECT_EQ(control::lastExecute().batch, batch);
    }
    CaptureStreams capture;
    EXPECT_EQ(predictor.infer(buffers.bindings, 5), -1);
    EXPECT_EQ(predictor.infer(buffers.bindings, 0), -1);
    EXPECT_EQ(predictor.infer(buffers.bindings, 2), 0);
    EXPECT_EQ(control::lastExecute().batch, 2);
}

// An implicit batch runs the batch it is given with execute; the runtime refuses more
// than its limit.
TEST_F(CudaPredictorTest, ImplicitBatchRunsTheGivenBatch) {
    EngineDesc desc = recordedEngine({makeDims({2, 2, 3}), makeDims({3})}, 3, 1, true);
    CudaPredictor predictor;
    ASSERT_EQ(predictor.init(quarrow::test::writeEngine(dir.path(), desc), 0, false), 0);
    Buffers buffers(36, 9);
    for (int batch : {3, 1, 2}) {
        ASSERT_EQ(predictor.infer(buffers.bindings, batch), 0);
        EXPECT_EQ(control::lastExecute().batch, batch);
    }
    CaptureStreams capture;
    EXPECT_EQ(predictor.infer(buffers.bindings, 4), -1);
    EXPECT_NE(capture.err().find("[E] [TRT] "), std::string::npos);
}

// A batch below 1 is a failure for every batch form. An explicit-batch engine runs its own
// shapes whatever batch it is told, so the runner refuses such a batch before the run; an
// implicit batch goes to the runtime, which refuses it itself.
TEST_F(CudaPredictorTest, ABatchBelowOneIsRefused) {
    struct Case {
        const char* name;
        EngineDesc desc;
        bool reachesRuntime;
    } cases[] = {
        {"explicit batch of 1", recordedEngine({makeDims({1, 2, 2, 3}), makeDims({1, 3})}, 1),
         false},
        {"explicit batch of 2", recordedEngine({makeDims({2, 2, 2, 3}), makeDims({2, 3})}, 2),
         false},
        {"dynamic batch", dynamicBatchEngine(), false},
        {"implicit batch", recordedEngine({makeDims({2, 2, 3}), makeDims({3})}, 3, 1, true), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CudaPredictor predictor;
        ASSERT_EQ(predictor.init(quarrow::test::writeEngine(dir.path(), c.desc), 0, false), 0);
        Buffers buffers(48, 12);
        CaptureStreams capture;
        for (int batch : {0, -1, std::numeric_limits<int>::min()}) {
            const long runs = control::executeCount();
            EXPECT_EQ(predictor.infer(buffers.bindings, batch), -1) << batch;
            EXPECT_EQ(control::executeCount(), runs + (c.reachesRuntime ? 1 : 0)) << batch;
        }
        EXPECT_EQ(predictor.infer(buffers.bindings, 1), 0);
    }
}

}  // namespace
