// Runtime, engine and execution context of the CPU platform layer with recorded engines.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include <quarrow/platform/cpu/engine_file.h>
#include <quarrow/platform/cpu/test_control.h>
#include <quarrow/platform/platform.h>

#include "support/device_bindings.h"
#include "support/engine_builders.h"
#include "support/execute_capture.h"

namespace {

namespace cpu = quarrow::cpu;
namespace qt = quarrow::test;
using Severity = nvinfer1::ILogger::Severity;

using qt::ContextPtr;
using qt::DeviceBindings;
using qt::EnginePtr;
using qt::RuntimePtr;

class Runtime : public ::testing::Test {
  protected:
    void SetUp() override {
        cpu::test::reset();
        before_ = cpu::test::liveCounts();
        runtime_.reset(nvinfer1::createInferRuntime(logger_));
        ASSERT_TRUE(runtime_);
    }
    void TearDown() override {
        runtime_.reset();
        cpu::test::reset();
        const cpu::test::LiveCounts after = cpu::test::liveCounts();
        EXPECT_EQ(after.runtimes, before_.runtimes);
        EXPECT_EQ(after.engines, before_.engines);
        EXPECT_EQ(after.contexts, before_.contexts);
        EXPECT_EQ(after.deviceAllocations, before_.deviceAllocations);
    }
    EnginePtr load(const cpu::EngineDesc& desc) { return qt::loadEngine(*runtime_, desc); }

    qt::RecordingLogger logger_;
    RuntimePtr runtime_;
    cpu::test::LiveCounts before_;
};

cpu::RecordedOutputs detectionSet(float base) {
    // scores 2 x 3 x 2 = 12 values, boxes 2 x 3 x 1 x 4 = 24 values
    cpu::RecordedOutputs set;
    set.tensors.emplace_back(12);
    set.tensors.emplace_back(24);
    for (size_t i = 0; i < 12; ++i) {
        set.tensors[0][i] = base + static_cast<float>(i);
    }
    for (size_t i = 0; i < 24; ++i) {
        set.tensors[1][i] = -base - static_cast<float>(i);
    }
    return set;
}

TEST_F(Runtime, EngineReportsBindingsAsStored) {
    cpu::EngineDesc desc = qt::detectionEngine(2, 8, 6, 3, 3, 2);
    desc.bindings[1].dims.d[5] = 77;  // entries beyond nbDims come back verbatim
    EnginePtr engine = load(desc);
    ASSERT_TRUE(engine);
    ASSERT_EQ(engine->getNbBindings(), 3);
    // An explicit-batch engine has no implicit batch limit: the runtime reports 1.
    EXPECT_EQ(engine->getMaxBatchSize(), 1);
    EXPECT_FALSE(engine->hasImplicitBatchDimension());
    EXPECT_EQ(engine->getNbOptimizationProfiles(), 1);
    const nvinfer1::Dims p0 =
        engine->getProfileDimensions(0, 0, nvinfer1::OptProfileSelector::kMIN);
    EXPECT_EQ(std::vector<int>(p0.d, p0.d + p0.nbDims), (std::vector<int>{2, 8, 6, 3}));
    EXPECT_EQ(engine->getProfileDimensions(1, 0, nvinfer1::OptProfileSelector::kMAX).nbDims, -1);
    EXPECT_EQ(engine->getProfileDimensions(0, 1, nvinfer1::OptProfileSelector::kMAX).nbDims, -1);
    EXPECT_TRUE(engine->bindingIsInput(0));
    EXPECT_FALSE(engine->bindingIsInput(1));
    EXPECT_FALSE(engine->bindingIsInput(3));
    EXPECT_STREQ(engine->getBindingName(2), "boxes");
    EXPECT_EQ(engine->getBindingName(-1), nullptr);
    EXPECT_EQ(engine->getBindingIndex("scores"), 1);
    EXPECT_EQ(engine->getBindingIndex("nope"), -1);
    EXPECT_EQ(engine->getBindingDataType(0), nvinfer1::DataType::kFLOAT);
    const nvinfer1::Dims d0 = engine->getBindingDimensions(0);
    EXPECT_EQ(d0.nbDims, 4);
    EXPECT_EQ(std::vector<int>(d0.d, d0.d + 8), (std::vector<int>{2, 8, 6, 3, 0, 0, 0, 0}));
    const nvinfer1::Dims d1 = engine->getBindingDimensions(1);
    EXPECT_EQ(std::vector<int>(d1.d, d1.d + 8), (std::vector<int>{2, 3, 2, 0, 0, 77, 0, 0}));
    EXPECT_EQ(engine->getBindingDimensions(9).nbDims, -1);
    EXPECT_EQ(logger_.messages().size(), 0u);
}

TEST_F(Runtime, RecordedSequenceAdvancesPerContext) {
    cpu::EngineDesc desc = qt::detectionEngine(2, 4, 4, 3, 3, 2);
    desc.recorded = {detectionSet(0), detectionSet(100), detectionSet(200)};
    EnginePtr engine = load(desc);
    ASSERT_TRUE(engine);
    ContextPtr a(engine->createExecutionContext());
    ContextPtr b(engine->createExecutionContext());
    ASSERT_TRUE(a && b);
    DeviceBindings buffers(desc);
    const float expectedA[] = {0, 100, 200, 0};
    for (float base : expectedA) {
        ASSERT_TRUE(a->execute(1, buffers.data()));
        EXPECT_EQ(buffers.read(1), detectionSet(base).tensors[0]);
        EXPECT_EQ(buffers.read(2), detectionSet(base).tensors[1]);
    }
    // b has its own count; executeV2 runs the same whole batch as execute(1).
    ASSERT_TRUE(b->executeV2(buffers.data()));
    EXPECT_EQ(buffers.read(1), detectionSet(0).tensors[0]);
}

TEST_F(Runtime, ExecuteRecordsInputsAndChecksBatchAndBuffers) {
    cpu::EngineDesc desc = qt::classificationEngine(2, 2, 2, 3, 4);
    EnginePtr engine = load(desc);
    ASSERT_TRUE(engine);
    ContextPtr ctx(engine->createExecutionContext());
    ASSERT_TRUE(ctx);
    DeviceBindings buffers(desc);
    std::vector<float> input(24);
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<float>(i) * 0.5f;
    }
    buffers.write(0, input);
    const long calls = cpu::test::executeCount();
    ASSERT_TRUE(ctx->execute(1, buffers.data()));
    const cpu::test::ExecuteRecord rec = cpu::test::lastExecute();
    EXPECT_EQ(rec.batch, 2);  // the whole explicit batch
    ASSERT_EQ(rec.inputs.size(), 1u);
    EXPECT_EQ(rec.inputs[0], input);
    EXPECT_EQ(cpu::test::executeCount(), calls + 1);

    // With capture off (the default outside these tests) a run records nothing.
    cpu::test::captureExecuteInputs(false);
    std::vector<float> other(24, 7.0f);
    buffers.write(0, other);
    ASSERT_TRUE(ctx->execute(1, buffers.data()));
    cpu::test::captureExecuteInputs(true);
    EXPECT_EQ(cpu::test::lastExecute().inputs.at(0), input);
    EXPECT_EQ(cpu::test::executeCount(), calls + 2);

    // Every refusal is one kERROR line and false.
    float* small = nullptr;
    cudaMalloc((void**)&small, 4 * sizeof(float));
    std::vector<float> hostOutput(8);
    struct Case {
        const char* what;
        int batch;
        std::vector<void*> bindings;
    };
    const Case cases[] = {
        // The engine's d[0] is 2, but execute takes an implicit batch, limited to 1 here.
        {"batch above getMaxBatchSize", 2, buffers.ptrs},
        {"batch zero", 0, buffers.ptrs},
        {"negative batch", -1, buffers.ptrs},
        {"null output buffer", 1, {buffers.ptrs[0], nullptr}},
        {"output buffer too small", 1, {buffers.ptrs[0], small}},
        {"host memory as a binding", 1, {buffers.ptrs[0], hostOutput.data()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logger_.clear();
        std::vector<void*> bindings = c.bindings;
        EXPECT_FALSE(ctx->execute(c.batch, bindings.data()));
        EXPECT_EQ(logger_.count(Severity::kERROR), 1u);
        EXPECT_EQ(logger_.messages().size(), 1u);
        if (c.batch == 1) {
            logger_.clear();
            EXPECT_FALSE(ctx->executeV2(bindings.data()));
            EXPECT_EQ(logger_.count(Severity::kERROR), 1u);
        }
    }
    logger_.clear();
    EXPECT_FALSE(ctx->execute(2, buffers.data()));
    ASSERT_EQ(logger_.messages().size(), 1u);
    EXPECT_NE(
        logger_.messages()[0].second.find("Batch size was: 2, but engine max batch size was: 1"),
        std::string::npos)
        << logger_.messages()[0].second;
    logger_.clear();
    EXPECT_FALSE(ctx->execute(1, nullptr));
    EXPECT_EQ(logger_.count(Severity::kERROR), 1u);
    cudaFree(small);

    cpu::test::failNextExecute();
    EXPECT_FALSE(ctx->execute(1, buffers.data()));
    EXPECT_TRUE(ctx->execute(1, buffers.data()));
}

// An implicit-batch engine: bindings without a batch dimension, buffers of max batch
// items, execute(batch) runs the first batch items and executeV2 is refused.
TEST_F(Runtime, ImplicitBatchEngineRunsUpToItsMaxBatch) {
    cpu::EngineDesc desc = qt::vehicleClassificationEngine(3, 4, 5, 2);
    desc.maxBatchSize = 3;
    desc.recorded[0].tensors[0] = {1, 2, 3, 4, 5, 6};
    EnginePtr engine = load(desc);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(engine->hasImplicitBatchDimension());
    EXPECT_EQ(engine->getMaxBatchSize(), 3);
    const nvinfer1::Dims d0 = engine->getBindingDimensions(0);
    EXPECT_EQ(std::vector<int>(d0.d, d0.d + d0.nbDims), (std::vector<int>{3, 4, 5}));
    ContextPtr ctx(engine->createExecutionContext());
    DeviceBindings buffers(desc);
    ASSERT_EQ(buffers.sizes, (std::vector<size_t>{180, 6}));
    for (int batch : {1, 3}) {
        SCOPED_TRACE(batch);
        buffers.fill(1, -1.0f);
        ASSERT_TRUE(ctx->execute(batch, buffers.data()));
        EXPECT_EQ(cpu::test::lastExecute().batch, batch);
        EXPECT_EQ(cpu::test::lastExecute().inputs.at(0).size(), size_t(60 * batch));
        std::vector<float> expected(6, -1.0f);
        std::copy_n(desc.recorded[0].tensors[0].begin(), 2 * batch, expected.begin());
        EXPECT_EQ(buffers.read(1), expected);
    }
    logger_.clear();
    EXPECT_FALSE(ctx->execute(4, buffers.data()));
    EXPECT_FALSE(ctx->executeV2(buffers.data()));
    EXPECT_FALSE(ctx->setBindingDimensions(0, engine->getBindingDimensions(0)));
    EXPECT_EQ(logger_.count(Severity::kERROR), 3u);
}

// A dynamic batch: d[0] is -1, profile 0 allows 1..4; each run processes the batch the
// input shape was set to, and the outputs follow it.
TEST_F(Runtime, DynamicBatchRunsTheBatchItsInputWasSetTo) {
    cpu::EngineDesc desc = qt::classificationEngine(4, 2, 2, 3, 2);
    desc.bindings[0].dims.d[0] = -1;
    desc.bindings[1].dims.d[0] = -1;
    desc.bindings[0].profile[0] = qt::makeDims({1, 2, 2, 3});
    desc.bindings[0].profile[1] = qt::makeDims({2, 2, 2, 3});
    desc.bindings[0].profile[2] = qt::makeDims({4, 2, 2, 3});
    desc.recorded[0].tensors[0] = {1, 2, 3, 4, 5, 6, 7, 8};
    EnginePtr engine = load(desc);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->getMaxBatchSize(), 1);
    EXPECT_EQ(engine->getBindingDimensions(1).d[0], -1);
    using Sel = nvinfer1::OptProfileSelector;
    EXPECT_EQ(engine->getProfileDimensions(0, 0, Sel::kMIN).d[0], 1);
    EXPECT_EQ(engine->getProfileDimensions(0, 0, Sel::kOPT).d[0], 2);
    EXPECT_EQ(engine->getProfileDimensions(0, 0, Sel::kMAX).d[0], 4);
    ContextPtr ctx(engine->createExecutionContext());
    DeviceBindings buffers(desc);
    ASSERT_EQ(buffers.sizes, (std::vector<size_t>{48, 8}));

    logger_.clear();
    EXPECT_FALSE(ctx->allInputDimensionsSpecified());
    EXPECT_EQ(ctx->getBindingDimensions(1).d[0], -1);
    EXPECT_FALSE(ctx->executeV2(buffers.data()));  // the batch is not set yet
    const nvinfer1::Dims refused[] = {qt::makeDims({5, 2, 2, 3}), qt::makeDims({0, 2, 2, 3}),
                                      qt::makeDims({2, 2, 3, 3}), qt::makeDims({2, 2, 2})};
    for (const nvinfer1::Dims& d : refused) {
        EXPECT_FALSE(ctx->setBindingDimensions(0, d));
    }
    EXPECT_FALSE(ctx->setBindingDimensions(1, qt::makeDims({2, 2})));  // an output
    EXPECT_EQ(logger_.count(Severity::kERROR), 6u);
    EXPECT_EQ(logger_.messages().size(), 6u);

    for (int batch : {1, 3, 4}) {
        SCOPED_TRACE(batch);
        ASSERT_TRUE(ctx->setBindingDimensions(0, qt::makeDims({batch, 2, 2, 3})));
        EXPECT_TRUE(ctx->allInputDimensionsSpecified());
        EXPECT_EQ(ctx->getBindingDimensions(1).d[0], batch);
        EXPECT_EQ(ctx->getBindingDimensions(1).d[1], 2);
        buffers.fill(1, -1.0f);
        ASSERT_TRUE(ctx->executeV2(buffers.data()));
        EXPECT_EQ(cpu::test::lastExecute().batch, batch);
        std::vector<float> expected(8, -1.0f);
        std::copy_n(desc.recorded[0].tensors[0].begin(), 2 * batch, expected.begin());
        EXPECT_EQ(buffers.read(1), expected);
    }
    // execute(1) runs the shapes as set, like executeV2.
    ASSERT_TRUE(ctx->execute(1, buffers.data()));
    EXPECT_EQ(cpu::test::lastExecute().batch, 4);
}

TEST_F(Runtime, ObjectsAreCountedAndOutliveEachOtherSafely) {
    const cpu::EngineDesc desc = qt::featureEngine(1, 3, 4, 4, 8);
    EnginePtr engine = load(desc);
    ASSERT_TRUE(engine);
    ContextPtr ctx(engine->createExecutionContext());
    ASSERT_TRUE(ctx);
    cpu::test::LiveCounts live = cpu::test::liveCounts();
    EXPECT_EQ(live.runtimes, before_.runtimes + 1);
    EXPECT_EQ(live.engines, before_.engines + 1);
    EXPECT_EQ(live.contexts, before_.contexts + 1);
    // The context keeps what it needs when the engine and runtime go first.
    engine.reset();
    runtime_.reset();
    DeviceBindings buffers(desc);
    EXPECT_TRUE(ctx->execute(1, buffers.data()));
    ctx.reset();
    live = cpu::test::liveCounts();
    EXPECT_EQ(live.contexts, before_.contexts);
}

TEST_F(Runtime, FaultInjectionFailsOnce) {
    cpu::test::failNextRuntimeCreation();
    EXPECT_EQ(nvinfer1::createInferRuntime(logger_), nullptr);
    RuntimePtr again(nvinfer1::createInferRuntime(logger_));
    EXPECT_TRUE(again);

    EnginePtr engine = load(qt::featureEngine(1, 3, 2, 2, 4));
    ASSERT_TRUE(engine);
    cpu::test::failNextContextCreation();
    logger_.clear();
    EXPECT_EQ(engine->createExecutionContext(), nullptr);
    EXPECT_EQ(logger_.count(Severity::kERROR), 1u);
    ContextPtr ctx(engine->createExecutionContext());
    EXPECT_TRUE(ctx);
}

TEST_F(Runtime, CreateRuntimeChecksVersionAndLogger) {
    EXPECT_EQ(nvinfer1::createInferRuntime_INTERNAL(nullptr, NV_TENSORRT_VERSION), nullptr);
    logger_.clear();
    EXPECT_EQ(nvinfer1::createInferRuntime_INTERNAL(&logger_, 8001), nullptr);
    EXPECT_EQ(nvinfer1::createInferRuntime_INTERNAL(&logger_, 6000), nullptr);
    EXPECT_EQ(logger_.count(Severity::kERROR), 2u);
    void* ok = nvinfer1::createInferRuntime_INTERNAL(&logger_, 7000);
    ASSERT_NE(ok, nullptr);
    static_cast<nvinfer1::IRuntime*>(ok)->destroy();
}

TEST_F(Runtime, ManyRunnersOnManyThreads) {
    cpu::EngineDesc desc = qt::detectionEngine(2, 4, 4, 3, 3, 2);
    desc.recorded = {detectionSet(0), detectionSet(100)};
    const std::vector<uint8_t> blob = cpu::serializeEngine(desc);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            qt::RecordingLogger logger;
            RuntimePtr runtime(nvinfer1::createInferRuntime(logger));
            ASSERT_TRUE(runtime);
            EnginePtr engine(runtime->deserializeCudaEngine(blob.data(), blob.size(), nullptr));
            ASSERT_TRUE(engine);
            ContextPtr ctx(engine->createExecutionContext());
            ASSERT_TRUE(ctx);
            cudaStream_t stream = nullptr;
            ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
            DeviceBindings buffers(desc);
            for (int i = 0; i < 50; ++i) {
                ASSERT_TRUE(ctx->executeV2(buffers.data()));
                ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
                ASSERT_EQ(buffers.read(1), detectionSet(i % 2 ? 100.0f : 0.0f).tensors[0]);
            }
            cudaStreamDestroy(stream);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
}

TEST(EngineBuilders, WriteRecordedEngineRoundTripsThroughTheFile) {
    qt::TempDir dir;
    const std::vector<cpu::BindingDesc> bindings{qt::inputBinding("in", {2, 3}),
                                                 qt::outputBinding("out", {2, 2})};
    cpu::RecordedOutputs set;
    set.tensors = {{1, 2, 3, 4}};
    const std::string path = qt::writeRecordedEngine(dir.path(), bindings, 2, {set, set});
    const cpu::EngineDesc desc = cpu::readEngineFile(path);
    ASSERT_EQ(desc.bindings.size(), 2u);
    EXPECT_EQ(desc.bindings[1].name, "out");
    EXPECT_EQ(desc.recorded.size(), 2u);
    EXPECT_EQ(desc.recorded[1].tensors[0], (std::vector<float>{1, 2, 3, 4}));
    EXPECT_THROW(qt::writeRecordedEngine(dir.path(), bindings, 2, {cpu::RecordedOutputs{}}),
                 std::invalid_argument);
}

}  // namespace
