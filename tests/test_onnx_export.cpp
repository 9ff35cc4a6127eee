// 'quarrow-engine export-onnx': the exported network, run through OpenCV DNN directly,
// gives what the engine gives on the same input, binding by binding.

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <quarrow/platform/cpu/engine_file.h>
#include <quarrow/platform/cpu/yolo_decode.h>
#include <quarrow/platform/platform.h>

#include "onnx_export.h"
#include "onnx_normalize.h"
#include "support/device_bindings.h"
#include "support/engine_builders.h"

namespace quarrow {
namespace {

using cpu::EngineDesc;

std::vector<float> randomInput(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> value(0.0f, 255.0f);
    std::vector<float> v(n);
    for (float& x : v) {
        x = value(gen);
    }
    return v;
}

// The exported model through OpenCV, outputs by binding name.
std::vector<std::vector<float>> runOpenCv(const std::vector<uint8_t>& model, const EngineDesc& desc,
                                          std::vector<float> in) {
    cv::dnn::Net net =
        cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(model.data()), model.size());
    const nvinfer1::Dims& d = desc.bindings[0].dims;
    std::vector<int> shape(d.d, d.d + d.nbDims);
    net.setInput(cv::Mat(static_cast<int>(shape.size()), shape.data(), CV_32F, in.data()));
    std::vector<std::string> names;
    for (size_t i = 1; i < desc.bindings.size(); ++i) {
        names.push_back(desc.bindings[i].name);
    }
    std::vector<cv::Mat> mats;
    net.forward(mats, names);
    std::vector<std::vector<float>> out;
    for (size_t i = 0; i < mats.size(); ++i) {
        const cv::Mat m = mats[i].isContinuous() ? mats[i] : mats[i].clone();
        out.emplace_back(m.ptr<float>(), m.ptr<float>() + m.total());
    }
    return out;
}

void expectSame(const std::vector<std::vector<float>>& got,
                const std::vector<std::vector<float>>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t o = 0; o < got.size(); ++o) {
        ASSERT_EQ(got[o].size(), want[o].size()) << "binding " << o + 1;
        for (size_t i = 0; i < got[o].size(); ++i) {
            ASSERT_NEAR(got[o][i], want[o][i], 1e-5 * std::max(1.0f, std::fabs(want[o][i])))
                << "binding " << o + 1 << " value " << i;
        }
    }
}

void expectExportMatches(const EngineDesc& desc, unsigned seed) {
    size_t n = 0;
    std::string error;
    ASSERT_TRUE(cpu::elementCount(desc.bindings[0].dims, n, error)) << error;
    const std::vector<float> in = randomInput(n, seed);
    const std::vector<uint8_t> model = exportEngineOnnx(desc);
    // The bindings are the graph's input and outputs.
    const OnnxSignature sig = readOnnxSignature(model);
    ASSERT_EQ(sig.inputs.size(), 1u);
    EXPECT_EQ(sig.inputs[0].name, desc.bindings[0].name);
    ASSERT_EQ(sig.outputs.size(), desc.bindings.size() - 1);
    for (size_t i = 0; i < sig.outputs.size(); ++i) {
        EXPECT_EQ(sig.outputs[i].name, desc.bindings[i + 1].name);
    }
    expectSame(runOpenCv(model, desc, in), test::runOnce(desc, in));
}

TEST(OnnxExport, InputAdaptationIsPartOfTheGraph) {
    QUARROW_ONNX_FIXTURE(feature, "tiny_feature");
    // Planar binding with a per-channel mean and a scale, and the NHWC binding of the same
    // NCHW network.
    expectExportMatches(test::onnxEngine(feature,
                                         {test::inputBinding("input", {2, 3, 8, 8}),
                                          test::outputBinding("feature", {2, 8})},
                                         2, {"feature"}, false, 0.25f, {100.0f, 50.0f, 7.5f}),
                        1);
    expectExportMatches(test::onnxEngine(feature,
                                         {test::inputBinding("input", {3, 8, 8, 3}),
                                          test::outputBinding("emb", {3, 8, 1, 1})},
                                         3, {"feature"}, true, 0.5f, {1.0f, 2.0f, 3.0f}),
                        2);
}

TEST(OnnxExport, OutputsTakeTheBindingNamesAndShapes) {
    QUARROW_ONNX_FIXTURE(detect, "tiny_detect");
    // The bindings carry the network's own output names in the other order.
    expectExportMatches(test::onnxEngine(detect,
                                         {test::inputBinding("images", {1, 16, 16, 3}),
                                          test::outputBinding("boxes", {1, 16, 3}),
                                          test::outputBinding("scores", {1, 16, 1, 4})},
                                         1, {"scores", "boxes"}),
                        3);
}

TEST(OnnxExport, TheYoloDecodeIsPartOfTheGraph) {
    QUARROW_ONNX_FIXTURE(yolo, "tiny_yolo");
    for (const std::vector<uint32_t>& selected :
         {std::vector<uint32_t>{}, std::vector<uint32_t>{2, 0}}) {
        EngineDesc desc =
            test::onnxEngine(yolo,
                             {test::inputBinding("images", {2, 16, 16, 3}),
                              test::outputBinding("scores", {2, 16, selected.empty() ? 3 : 2}),
                              test::outputBinding("boxes", {2, 16, 1, 4})},
                             2, {"raw"});
        desc.onnx.sections = {cpu::encodeYoloDecode({cpu::YoloLayout::kRows, 3, selected})};
        expectExportMatches(desc, 4);
    }
}

TEST(OnnxExport, PackedYoloExportsKeepTheirDecodeAndGiveValidOnnx) {
#ifndef QUARROW_ENGINE_TOOL_PATH
    GTEST_SKIP() << "quarrow-engine is not built";
#else
    const std::string data = std::string(QUARROW_TEST_DATA_DIR) + "/yolo/";
    struct Case {
        const char* file;
        const char* layout;
        int batch;
        bool openCvReadsExport;  // opset 13+ Split takes its sizes as an input again
    };
    // yolov5_dynbatch at batch 3: packed for one item, exported as one copy per item.
    for (const Case& c :
         {Case{"yolov5_op12", "rows", 1, true}, Case{"yolov8_op12", "columns", 1, true},
          Case{"yolov8_op17", "columns", 1, false}, Case{"yolov5_dynbatch", "rows", 3, false}}) {
        SCOPED_TRACE(c.file);
        test::TempDir dir;
        const std::string engine = dir.file("e.engine");
        const std::string command = std::string(QUARROW_ENGINE_TOOL_PATH) + " pack --onnx " + data +
                                    c.file + ".onnx --input images:" + std::to_string(c.batch) +
                                    "x64x64x3:nhwc " + "--scale 0.003921569 --yolo " + c.layout +
                                    " --classes 2,5,7 -o " + engine + " > /dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const EngineDesc desc = cpu::readEngineFile(engine);
        if (c.openCvReadsExport) {
            expectExportMatches(desc, 5);
            continue;
        }
        // Valid opset-17 ONNX (the checker passed), which 'pack' normalises back to what the
        // engine runs.
        const std::vector<uint8_t> model = exportEngineOnnx(desc);
        const std::vector<float> in = randomInput(size_t(c.batch) * 64 * 64 * 3, 6);
        const NormalizeResult again = normalizeOnnx(model, {c.batch, 64, 64, 3});
        expectSame(runOpenCv(again.model, desc, in), test::runOnce(desc, in));
    }
#endif
}

TEST(OnnxExport, ANetworkPackedForOneItemRunsOncePerItem) {
#ifndef QUARROW_ENGINE_TOOL_PATH
    GTEST_SKIP() << "quarrow-engine is not built";
#else
    QUARROW_ONNX_FIXTURE(detect, "tiny_detect");
    test::TempDir dir;
    const std::string engine = dir.file("e.engine");
    const std::string command = std::string(QUARROW_ENGINE_TOOL_PATH) + " pack --onnx " + detect +
                                " --input images:3x16x16x3 --output scores:3x16x3 " +
                                "--output boxes:3x16x1x4 -o " + engine + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    expectExportMatches(cpu::readEngineFile(engine), 7);
    // A dynamic batch has no such form.
    const std::string dynamic = command + " --dynamic-batch";
    ASSERT_EQ(std::system(dynamic.c_str()), 0) << dynamic;
    EXPECT_THROW(exportEngineOnnx(cpu::readEngineFile(engine)), OnnxModelError);
#endif
}

TEST(OnnxExport, EnginesWithoutAnExportableNetworkAreRefused) {
    EngineDesc recorded = test::detectionEngine(1, 16, 16, 3, 4, 2);
    EXPECT_THROW(exportEngineOnnx(recorded), OnnxModelError);
    QUARROW_ONNX_FIXTURE(feature, "tiny_feature");
    EngineDesc implicit = test::onnxEngine(
        feature,
        {test::inputBinding("input", {3, 8, 8}), test::outputBinding("feature", {8, 1, 1})}, 1,
        {"feature"});
    implicit.implicitBatch = true;
    EXPECT_THROW(exportEngineOnnx(implicit), OnnxModelError);
}

}  // namespace
}  // namespace quarrow
