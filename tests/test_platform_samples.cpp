// The bundled sample engines load and compute what the fixture references compute.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <quarrow/platform/cpu/engine_file.h>
#include <quarrow/platform/platform.h>

#include "support/device_bindings.h"
#include "support/engine_builders.h"
#include "support/onnx_reference.h"

namespace {

namespace cpu = quarrow::cpu;
namespace qt = quarrow::test;

std::vector<float> pattern(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<float>((i * 11) % 256);
    }
    return v;
}

// Runs the engine file once on pattern input and returns every output binding.
std::vector<std::vector<float>> runSample(const std::string& name, std::vector<float>& input) {
    const cpu::EngineDesc desc =
        cpu::readEngineFile(std::string(QUARROW_SAMPLE_ENGINE_DIR) + "/" + name);
    qt::RecordingLogger logger;
    qt::RuntimePtr runtime(nvinfer1::createInferRuntime(logger));
    qt::EnginePtr engine = qt::loadEngine(*runtime, desc);
    EXPECT_TRUE(engine);
    if (!engine) {
        return {};
    }
    qt::ContextPtr ctx(engine->createExecutionContext());
    qt::DeviceBindings buffers(desc);
    input = pattern(buffers.sizes[0]);
    buffers.write(0, input);
    EXPECT_TRUE(ctx->execute(1, buffers.data()));
    std::vector<std::vector<float>> outputs;
    for (size_t i = 1; i < desc.bindings.size(); ++i) {
        outputs.push_back(buffers.read(i));
    }
    return outputs;
}

TEST(SampleEngines, ComputeTheFixtureReferences) {
    std::vector<float> input;
    const auto detect = runSample("tiny_detect.engine", input);
    ASSERT_EQ(detect.size(), 2u);
    std::vector<float> boxes, scores;
    qt::tinyDetectReference(input, 1, boxes, scores);
    EXPECT_EQ(detect[0], scores);
    EXPECT_EQ(detect[1], boxes);

    const auto cls = runSample("tiny_class.engine", input);
    ASSERT_EQ(cls.size(), 1u);
    EXPECT_EQ(cls[0], qt::tinyClassReference(input, 1));

    const auto feature = runSample("tiny_feature.engine", input);
    ASSERT_EQ(feature.size(), 1u);
    EXPECT_EQ(feature[0], qt::tinyFeatureReference(input, 1));
}

}  // namespace
