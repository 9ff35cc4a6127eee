// The network-batch step of ONNX engines: a network rewritten for fewer items than the
// engine's batch runs in chunks (the last one padded) with the same results as the
// network run at the whole batch; malformed sections are refused with the reason.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quarrow/platform/cpu/engine_file.h>
#include <quarrow/platform/cpu/network_batch.h>
#include <quarrow/platform/platform.h>

#include "onnx_normalize.h"
#include "support/device_bindings.h"
#include "support/engine_builders.h"

namespace quarrow {
namespace {

using cpu::EngineDesc;

EngineDesc tinyDetect(const std::string& onnx, int batch) {
    return test::onnxEngine(onnx,
                            {test::inputBinding("images", {batch, 16, 16, 3}),
                             test::outputBinding("scores", {batch, 16, 3}),
                             test::outputBinding("boxes", {batch, 16, 1, 4})},
                            batch, {"scores", "boxes"});
}

TEST(NetworkBatch, ChunksGiveWhatTheWholeBatchGives) {
    QUARROW_ONNX_FIXTURE(onnx, "tiny_detect");
    std::vector<float> input(5 * 16 * 16 * 3);
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<float>((i * 7) % 11);
    }
    const std::vector<std::vector<float>> whole = test::runOnce(tinyDetect(onnx, 5), input);
    // Rewritten for 1 item (five chunks) and for 2 (three chunks, the last padded).
    for (int32_t chunk : {1, 2}) {
        SCOPED_TRACE(chunk);
        EngineDesc desc = tinyDetect(onnx, 5);
        desc.onnx.model = normalizeOnnx(desc.onnx.model, {chunk, 16, 16, 3}).model;
        desc.onnx.sections.push_back(cpu::encodeNetworkBatch(chunk));
        EXPECT_EQ(test::runOnce(desc, input), whole);
    }
}

TEST(NetworkBatch, MalformedSectionsAreRefused) {
    QUARROW_ONNX_FIXTURE(onnx, "tiny_detect");
    const auto refusal = [&](const std::vector<cpu::PayloadSection>& sections, int batch,
                             bool implicitBatch) {
        EngineDesc desc = tinyDetect(onnx, batch);
        desc.onnx.sections = sections;
        desc.implicitBatch = implicitBatch;
        int32_t found = 0;
        std::string error;
        EXPECT_FALSE(cpu::findNetworkBatch(desc, found, error));
        return error;
    };
    cpu::PayloadSection shortSection = cpu::encodeNetworkBatch(1);
    shortSection.bytes.pop_back();
    cpu::PayloadSection version = cpu::encodeNetworkBatch(1);
    version.bytes[0] = 9;
    EXPECT_EQ(refusal({shortSection}, 2, false), "network batch section of 7 bytes, not 8");
    EXPECT_EQ(refusal({version}, 2, false), "network batch section version 9 is not supported");
    EXPECT_EQ(refusal({cpu::encodeNetworkBatch(3)}, 2, false),
              "network batch 3 is outside 1 .. d[0] of the input binding");
    EXPECT_EQ(refusal({cpu::encodeNetworkBatch(0)}, 2, false),
              "network batch 0 is outside 1 .. d[0] of the input binding");
    EXPECT_EQ(refusal({cpu::encodeNetworkBatch(1), cpu::encodeNetworkBatch(1)}, 2, false),
              "the ONNX engine has more than one network batch section");
    EXPECT_EQ(refusal({cpu::encodeNetworkBatch(1)}, 1, true),
              "a network batch needs bindings with a batch dimension");
    // A reader refuses an engine with such a section at load, before any run.
    EngineDesc desc = tinyDetect(onnx, 2);
    desc.onnx.sections = {cpu::encodeNetworkBatch(3)};
    std::vector<std::vector<int>> shapes;
    std::string error;
    EXPECT_FALSE(cpu::probeOnnxOutputs(desc, 1, shapes, error));
    EXPECT_NE(error.find("network batch 3"), std::string::npos) << error;
}

}  // namespace
}  // namespace quarrow
