// The ONNX executor against literal references of the fixture networks.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <quarrow/platform/cpu/engine_file.h>
#include <quarrow/platform/cpu/test_control.h>
#include <quarrow/platform/platform.h>

#include "support/device_bindings.h"
#include "support/engine_builders.h"
#include "support/execute_capture.h"
#include "support/onnx_reference.h"

namespace {

namespace cpu = quarrow::cpu;
namespace qt = quarrow::test;
using Severity = nvinfer1::ILogger::Severity;

// Small integers, different per item, so that every value stays exact in float.
std::vector<float> pattern(size_t n, int seed) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<float>((i * 7 + static_cast<size_t>(seed) * 13) % 23);
    }
    return v;
}

std::vector<float> slice(const std::vector<float>& v, size_t from, size_t count) {
    return std::vector<float>(v.begin() + from, v.begin() + from + count);
}

class OnnxExecutor : public ::testing::Test {
  protected:
    void SetUp() override {
        cpu::test::reset();
        runtime_.reset(nvinfer1::createInferRuntime(logger_));
        ASSERT_TRUE(runtime_);
    }

    // dynamic: every d[0] is -1 and profile 0 allows 1 .. maxBatch.
    static cpu::EngineDesc detectEngine(const std::string& path, int maxBatch,
                                        bool dynamic = false) {
        const int d0 = dynamic ? -1 : maxBatch;
        cpu::EngineDesc desc = qt::onnxEngine(
            path,
            {qt::inputBinding("images", {d0, 16, 16, 3}), qt::outputBinding("scores", {d0, 16, 3}),
             qt::outputBinding("boxes", {d0, 16, 1, 4})},
            maxBatch, {"scores", "boxes"});
        if (dynamic) {
            desc.bindings[0].profile[0] = qt::makeDims({1, 16, 16, 3});
            desc.bindings[0].profile[1] = qt::makeDims({1, 16, 16, 3});
            desc.bindings[0].profile[2] = qt::makeDims({maxBatch, 16, 16, 3});
        }
        return desc;
    }

    qt::RecordingLogger logger_;
    qt::RuntimePtr runtime_;
};

TEST_F(OnnxExecutor, DynamicBatchRunsTheFirstItemsOnly) {
    QUARROW_ONNX_FIXTURE(path, "tiny_detect");
    const cpu::EngineDesc desc = detectEngine(path, 3, true);
    qt::EnginePtr engine = qt::loadEngine(*runtime_, desc);
    ASSERT_TRUE(engine) << (logger_.messages().empty() ? "" : logger_.messages()[0].second);
    qt::ContextPtr ctx(engine->createExecutionContext());
    ASSERT_TRUE(ctx);
    qt::DeviceBindings buffers(desc);
    const std::vector<float> input = pattern(3 * 16 * 16 * 3, 1);
    buffers.write(0, input);

    for (int batch : {1, 2, 3}) {
        SCOPED_TRACE(batch);
        buffers.fill(1, -7.0f);
        buffers.fill(2, -7.0f);
        ASSERT_TRUE(ctx->setBindingDimensions(0, qt::makeDims({batch, 16, 16, 3})));
        ASSERT_TRUE(ctx->executeV2(buffers.data()));
        std::vector<float> boxes, scores;
        qt::tinyDetectReference(input, batch, boxes, scores);
        const std::vector<float> gotScores = buffers.read(1);
        const std::vector<float> gotBoxes = buffers.read(2);
        EXPECT_EQ(slice(gotScores, 0, scores.size()), scores);
        EXPECT_EQ(slice(gotBoxes, 0, boxes.size()), boxes);
        // Items beyond the batch are left as they were.
        for (size_t i = scores.size(); i < gotScores.size(); ++i) {
            ASSERT_EQ(gotScores[i], -7.0f) << i;
        }
        for (size_t i = boxes.size(); i < gotBoxes.size(); ++i) {
            ASSERT_EQ(gotBoxes[i], -7.0f) << i;
        }
    }
    EXPECT_FALSE(ctx->setBindingDimensions(0, qt::makeDims({4, 16, 16, 3})));

    // A fixed batch of 3 runs all three items, whatever execute is told.
    const cpu::EngineDesc fixed = detectEngine(path, 3);
    engine = qt::loadEngine(*runtime_, fixed);
    ASSERT_TRUE(engine);
    ctx.reset(engine->createExecutionContext());
    ASSERT_TRUE(ctx->execute(1, buffers.data()));
    std::vector<float> boxes, scores;
    qt::tinyDetectReference(input, 3, boxes, scores);
    EXPECT_EQ(buffers.read(1), scores);
    EXPECT_EQ(buffers.read(2), boxes);
}

TEST_F(OnnxExecutor, NhwcBindingWithScaleAndMeanFeedsAnNchwNetwork) {
    QUARROW_ONNX_FIXTURE(path, "tiny_feature");
    const float scale = 0.5f;
    const std::vector<float> mean{1.0f, 2.0f, 4.0f};
    const cpu::EngineDesc desc = qt::onnxEngine(
        path, {qt::inputBinding("input", {2, 8, 8, 3}), qt::outputBinding("output", {2, 8})}, 2,
        {"feature"}, true, scale, mean);
    qt::EnginePtr engine = qt::loadEngine(*runtime_, desc);
    ASSERT_TRUE(engine);
    qt::ContextPtr ctx(engine->createExecutionContext());
    qt::DeviceBindings buffers(desc);
    const std::vector<float> input = pattern(2 * 8 * 8 * 3, 5);
    buffers.write(0, input);
    ASSERT_TRUE(ctx->executeV2(buffers.data()));

    std::vector<float> adapted = input;
    for (size_t i = 0; i < adapted.size(); ++i) {
        adapted[i] = (adapted[i] - mean[i % 3]) * scale;
    }
    EXPECT_EQ(buffers.read(1), qt::tinyFeatureReference(qt::nhwcToNchw(adapted, 2, 8, 8, 3), 2));
    // The binding holds what the caller wrote, not the adapted copy.
    EXPECT_EQ(buffers.read(0), input);
    EXPECT_EQ(cpu::test::lastExecute().inputs.at(0), input);
}

TEST_F(OnnxExecutor, PlanarInputWithMeanAndScale) {
    QUARROW_ONNX_FIXTURE(path, "tiny_feature");
    struct Case {
        const char* name;
        float scale;
        std::vector<float> mean;  // per channel, or none
    } cases[] = {
        {"per-channel mean", 1.0f, {3.0f, 0.0f, -2.0f}},
        {"scale without a mean", 0.5f, {}},
        {"mean and scale", 0.25f, {1.0f, -1.0f, 2.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cpu::EngineDesc desc = qt::onnxEngine(
            path, {qt::inputBinding("input", {1, 3, 8, 8}), qt::outputBinding("output", {1, 8})}, 1,
            {"feature"}, false, c.scale, c.mean);
        qt::EnginePtr engine = qt::loadEngine(*runtime_, desc);
        ASSERT_TRUE(engine);
        qt::ContextPtr ctx(engine->createExecutionContext());
        qt::DeviceBindings buffers(desc);
        const std::vector<float> input = pattern(3 * 64, 2);
        buffers.write(0, input);
        ASSERT_TRUE(ctx->execute(1, buffers.data()));
        std::vector<float> adapted = input;
        for (size_t i = 0; i < adapted.size(); ++i) {
            adapted[i] = (adapted[i] - (c.mean.empty() ? 0.0f : c.mean[i / 64])) * c.scale;
        }
        EXPECT_EQ(buffers.read(1), qt::tinyFeatureReference(adapted, 1));
    }
}

// A 4 x 16 NHWC binding is a 4-row, 16-column image: the network must see the same output
// as a planar 3 x 4 x 16 binding fed the transposed input.
TEST_F(OnnxExecutor, NonSquareNhwcBindingKeepsRowsAndColumns) {
    QUARROW_ONNX_FIXTURE(path, "tiny_feature");
    const cpu::EngineDesc nhwc = qt::onnxEngine(
        path, {qt::inputBinding("input", {1, 4, 16, 3}), qt::outputBinding("output", {1, 8})}, 1,
        {"feature"}, true);
    const cpu::EngineDesc planar = qt::onnxEngine(
        path, {qt::inputBinding("input", {1, 3, 4, 16}), qt::outputBinding("output", {1, 8})}, 1,
        {"feature"});
    const std::vector<float> input = pattern(4 * 16 * 3, 6);
    std::vector<std::vector<float>> outputs;
    for (const auto& [desc, fed] : {std::make_pair(&nhwc, input),
                                    std::make_pair(&planar, qt::nhwcToNchw(input, 1, 4, 16, 3))}) {
        qt::EnginePtr engine = qt::loadEngine(*runtime_, *desc);
        ASSERT_TRUE(engine) << (logger_.messages().empty() ? "" : logger_.messages()[0].second);
        qt::ContextPtr ctx(engine->createExecutionContext());
        qt::DeviceBindings buffers(*desc);
        buffers.write(0, fed);
        ASSERT_TRUE(ctx->execute(1, buffers.data()));
        outputs.push_back(buffers.read(1));
    }
    EXPECT_EQ(outputs[0], outputs[1]);
}

TEST_F(OnnxExecutor, ImplicitBatchEngineAddsTheBatchDimension) {
    QUARROW_ONNX_FIXTURE(path, "tiny_feature");
    cpu::EngineDesc desc = qt::onnxEngine(
        path, {qt::inputBinding("input", {3, 8, 8}), qt::outputBinding("output", {8, 1, 1})}, 1,
        {"feature"});
    desc.implicitBatch = true;
    desc.maxBatchSize = 2;
    qt::EnginePtr engine = qt::loadEngine(*runtime_, desc);
    ASSERT_TRUE(engine);
    qt::ContextPtr ctx(engine->createExecutionContext());
    qt::DeviceBindings buffers(desc);
    const std::vector<float> input = pattern(2 * 3 * 64, 9);
    buffers.write(0, input);
    ASSERT_TRUE(ctx->execute(2, buffers.data()));
    EXPECT_EQ(buffers.read(1), qt::tinyFeatureReference(input, 2));
    // One item: the second output item is left as it was.
    buffers.fill(1, -3.0f);
    ASSERT_TRUE(ctx->execute(1, buffers.data()));
    std::vector<float> expected = qt::tinyFeatureReference(slice(input, 0, 3 * 64), 1);
    expected.resize(16, -3.0f);
    EXPECT_EQ(buffers.read(1), expected);
}

TEST_F(OnnxExecutor, ClassificationAndRawYoloNetworks) {
    QUARROW_ONNX_FIXTURE(classPath, "tiny_class");
    QUARROW_ONNX_FIXTURE(yoloPath, "tiny_yolo");
    struct Case {
        const char* name;
        cpu::EngineDesc desc;
        int batch;
        std::vector<float> input;
        std::vector<float> (*reference)(const std::vector<float>&, int);
    } cases[] = {
        {"classification",
         qt::onnxEngine(
             classPath,
             {qt::inputBinding("input", {2, 8, 8, 3}), qt::outputBinding("output", {2, 4, 1, 1})},
             2, {"logits"}),
         2, pattern(2 * 64 * 3, 3), qt::tinyClassReference},
        {"raw yolo",
         qt::onnxEngine(
             yoloPath,
             {qt::inputBinding("images", {1, 16, 16, 3}), qt::outputBinding("raw", {1, 16, 8})}, 1,
             {"raw"}),
         1, pattern(16 * 16 * 3, 4), qt::tinyYoloReference},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qt::EnginePtr engine = qt::loadEngine(*runtime_, c.desc);
        ASSERT_TRUE(engine);
        qt::ContextPtr ctx(engine->createExecutionContext());
        qt::DeviceBindings buffers(c.desc);
        buffers.write(0, c.input);
        ASSERT_TRUE(ctx->executeV2(buffers.data()));
        EXPECT_EQ(buffers.read(1), c.reference(c.input, c.batch));
    }
}

TEST_F(OnnxExecutor, OutputSizeMismatchFailsWithoutWriting) {
    QUARROW_ONNX_FIXTURE(path, "tiny_detect");
    // scores declared with 2 classes where the network makes 3.
    const cpu::EngineDesc desc = qt::onnxEngine(
        path,
        {qt::inputBinding("images", {1, 16, 16, 3}), qt::outputBinding("scores", {1, 16, 2}),
         qt::outputBinding("boxes", {1, 16, 1, 4})},
        1, {"scores", "boxes"});
    qt::EnginePtr engine = qt::loadEngine(*runtime_, desc);
    ASSERT_TRUE(engine);
    qt::ContextPtr ctx(engine->createExecutionContext());
    qt::DeviceBindings buffers(desc);
    buffers.fill(1, 5.0f);
    logger_.clear();
    EXPECT_FALSE(ctx->execute(1, buffers.data()));
    ASSERT_EQ(logger_.count(Severity::kERROR), 1u);
    EXPECT_NE(logger_.messages()[0].second.find("scores"), std::string::npos);
    EXPECT_EQ(buffers.read(1), std::vector<float>(32, 5.0f));
}

TEST_F(OnnxExecutor, BadNetworksAreRejectedWithOneErrorLine) {
    QUARROW_ONNX_FIXTURE(path, "tiny_detect");
    cpu::EngineDesc desc = detectEngine(path, 1);
    desc.onnx.model.resize(desc.onnx.model.size() / 2);  // cut the protobuf short
    logger_.clear();
    EXPECT_FALSE(qt::loadEngine(*runtime_, desc));
    EXPECT_EQ(logger_.count(Severity::kERROR), 1u);
    EXPECT_EQ(logger_.messages().size(), 1u);

    // An unknown output name loads, and execute then fails cleanly.
    desc = detectEngine(path, 1);
    desc.onnx.outputNames[0] = "no_such_output";
    qt::EnginePtr engine = qt::loadEngine(*runtime_, desc);
    ASSERT_TRUE(engine);
    qt::ContextPtr ctx(engine->createExecutionContext());
    qt::DeviceBindings buffers(desc);
    logger_.clear();
    EXPECT_FALSE(ctx->execute(1, buffers.data()));
    EXPECT_EQ(logger_.count(Severity::kERROR), 1u);
}

TEST_F(OnnxExecutor, ProbeReportsNetworkOutputShapes) {
    QUARROW_ONNX_FIXTURE(path, "tiny_detect");
    const cpu::EngineDesc desc = detectEngine(path, 4);
    std::vector<std::vector<int>> shapes;
    std::string error;
    ASSERT_TRUE(cpu::probeOnnxOutputs(desc, 4, shapes, error)) << error;
    EXPECT_EQ(shapes, (std::vector<std::vector<int>>{{4, 16, 3}, {4, 16, 1, 4}}));
    ASSERT_TRUE(cpu::probeOnnxOutputs(desc, 1, shapes, error)) << error;
    EXPECT_EQ(shapes[0], (std::vector<int>{1, 16, 3}));
    EXPECT_FALSE(cpu::probeOnnxOutputs(desc, 5, shapes, error));
}

TEST_F(OnnxExecutor, ContextsOnThreadsHaveTheirOwnNetworks) {
    QUARROW_ONNX_FIXTURE(path, "tiny_detect");
    const cpu::EngineDesc desc = detectEngine(path, 2);
    qt::EnginePtr engine = qt::loadEngine(*runtime_, desc);
    ASSERT_TRUE(engine);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            qt::ContextPtr ctx(engine->createExecutionContext());
            ASSERT_TRUE(ctx);
            qt::DeviceBindings buffers(desc);
            for (int i = 0; i < 10; ++i) {
                const std::vector<float> input = pattern(2 * 16 * 16 * 3, t * 100 + i);
                buffers.write(0, input);
                ASSERT_TRUE(ctx->executeV2(buffers.data()));
                std::vector<float> boxes, scores;
                qt::tinyDetectReference(input, 2, boxes, scores);
                ASSERT_EQ(buffers.read(1), scores);
                ASSERT_EQ(buffers.read(2), boxes);
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
}

}  // namespace
