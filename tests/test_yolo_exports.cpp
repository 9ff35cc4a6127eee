// YOLOv5- and YOLOv8-architecture networks as their exporters write them (the committed
// files of tests/fixtures/make_yolo_fixtures.py): each is packed by 'quarrow-engine pack
// --yolo', run, and its decoded scores and boxes compared with torch's raw output decoded
// here; the planted candidate is found by the vehicle detector in image pixels.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <quarrow/models/vehicle_detector.h>
#include <quarrow/platform/cpu/engine_file.h>
#include <quarrow/platform/platform.h>

#include "support/device_bindings.h"
#include "support/engine_builders.h"

namespace quarrow {
namespace {

const std::string kDataDir = std::string(QUARROW_TEST_DATA_DIR) + "/yolo/";
constexpr int kSize = 64;

struct Export {
    std::string name;
    bool rows = true;
    std::string output;
    std::string dynamic;
    int items = 1;
    std::vector<int> rawShape;
    int planted = 0;
    float cx = 0, cy = 0, w = 0, h = 0, score = 0;
};

std::vector<Export> readManifest() {
    std::ifstream f(kDataDir + "manifest.json");
    if (!f) {
        throw std::runtime_error("cannot open " + kDataDir + "manifest.json");
    }
    const nlohmann::json j = nlohmann::json::parse(f);
    std::vector<Export> out;
    for (const nlohmann::json& e : j.at("fixtures")) {
        Export x;
        x.name = e.at("name").get<std::string>();
        x.rows = e.at("layout").get<std::string>() == "rows";
        x.output = e.at("output").get<std::string>();
        x.dynamic = e.at("dynamic").get<std::string>();
        x.items = e.at("items").get<int>();
        x.rawShape = e.at("raw_shape").get<std::vector<int>>();
        const nlohmann::json& p = e.at("planted");
        x.planted = p.at("candidate").get<int>();
        x.cx = p.at("cx").get<float>();
        x.cy = p.at("cy").get<float>();
        x.w = p.at("w").get<float>();
        x.h = p.at("h").get<float>();
        x.score = p.at("score").get<float>();
        out.push_back(x);
    }
    return out;
}

std::vector<float> readRaw(const Export& e) {
    size_t n = 1;
    for (int d : e.rawShape) {
        n *= static_cast<size_t>(d);
    }
    std::vector<float> v(n);
    std::ifstream f(kDataDir + e.name + ".out", std::ios::binary);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(float)));
    if (!f || f.peek() != EOF) {
        throw std::runtime_error(e.name + ".out does not hold " + std::to_string(n) + " floats");
    }
    return v;
}

// The reference pattern: BGR channel c of pixel (x, y) of item k.
int pattern(int x, int y, int c, int k) {
    return (x * 7 + y * 13 + c * 50 + k * 31 + (x * y) % 17 * 9) % 256;
}

// Item k's letterboxed canvas as the engine's input binding takes it: NHWC, RGB, 0..255.
std::vector<float> canvas(int k) {
    std::vector<float> v(kSize * kSize * 3, 128.0f);
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < kSize; ++x) {
            for (int r = 0; r < 3; ++r) {
                v[((y + 8) * kSize + x) * 3 + r] = static_cast<float>(pattern(x, y, 2 - r, k));
            }
        }
    }
    return v;
}

#ifndef QUARROW_ENGINE_TOOL_PATH
#define QUARROW_ENGINE_TOOL_PATH "quarrow-engine"
#endif

std::string pack(const Export& e, int batch, const std::string& dir, const std::string& extra) {
    const std::string engine = dir + "/" + e.name + ".engine";
    const std::string command = std::string(QUARROW_ENGINE_TOOL_PATH) + " pack --onnx " + kDataDir +
                                e.name + ".onnx --input images:" + std::to_string(batch) +
                                "x64x64x3:nhwc --scale 0.003921569 " + "--yolo " +
                                (e.rows ? "rows" : "columns") + " " + extra + " -o " + engine +
                                " > " + dir + "/pack.log 2>&1";
    if (std::system(command.c_str()) != 0) {
        std::ifstream log(dir + "/pack.log");
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        throw std::runtime_error(command + " failed: " + text);
    }
    return engine;
}

// Torch's raw output of item k decoded the way the engine's decode is specified:
// x1 y1 x2 y2 = centre -+ size / 2; score = objectness x class (rows) or class (columns).
void referenceCandidate(const Export& e, const std::vector<float>& raw, int k, int i, float box[4],
                        std::vector<float>& scores) {
    const int a = e.rawShape[1], b = e.rawShape[2];
    const float* item = raw.data() + static_cast<size_t>(k) * a * b;
    const int n = e.rows ? a : b;
    const int values = e.rows ? b : a;
    const auto at = [&](int r) { return e.rows ? item[i * values + r] : item[r * n + i]; };
    box[0] = at(0) - at(2) / 2;
    box[1] = at(1) - at(3) / 2;
    box[2] = at(0) + at(2) / 2;
    box[3] = at(1) + at(3) / 2;
    scores.clear();
    for (int c = e.rows ? 5 : 4; c < values; ++c) {
        scores.push_back(e.rows ? at(4) * at(c) : at(c));
    }
}

// Runs a packed engine on the first `batch` canvases and compares every candidate of every
// item with the reference.
void expectReference(const Export& e, const std::string& engine, int batch) {
    const cpu::EngineDesc desc = cpu::readEngineFile(engine);
    test::RecordingLogger logger;
    std::unique_ptr<nvinfer1::IRuntime, test::DestroyObject> runtime(
        nvinfer1::createInferRuntime(logger));
    test::EnginePtr eng = test::loadEngine(*runtime, desc);
    ASSERT_TRUE(eng);
    test::ContextPtr context(eng->createExecutionContext());
    test::DeviceBindings bindings(desc);
    std::vector<float> input;
    for (int k = 0; k < desc.maxBatchSize; ++k) {
        const std::vector<float> c = canvas(k < batch ? k : 0);
        input.insert(input.end(), c.begin(), c.end());
    }
    bindings.write(0, input);
    if (desc.bindings[0].dims.d[0] == -1) {
        nvinfer1::Dims shape = desc.bindings[0].dims;
        shape.d[0] = batch;
        ASSERT_TRUE(context->setBindingDimensions(0, shape));
    } else {
        ASSERT_EQ(desc.bindings[0].dims.d[0], batch);
    }
    ASSERT_TRUE(context->executeV2(bindings.data()));
    const std::vector<float> scores = bindings.read(1), boxes = bindings.read(2);
    const std::vector<float> raw = readRaw(e);
    const int n = desc.bindings[1].dims.d[1], classes = desc.bindings[1].dims.d[2];
    ASSERT_EQ(n, e.rows ? e.rawShape[1] : e.rawShape[2]);
    double worstBox = 0, worstScore = 0;
    for (int k = 0; k < batch; ++k) {
        for (int i = 0; i < n; ++i) {
            float box[4];
            std::vector<float> ref;
            referenceCandidate(e, raw, k, i, box, ref);
            ASSERT_EQ(static_cast<int>(ref.size()), classes);
            const size_t at = static_cast<size_t>(k) * n + i;
            for (int v = 0; v < 4; ++v) {
                worstBox = std::max(worstBox, double(std::fabs(boxes[at * 4 + v] - box[v])));
            }
            for (int c = 0; c < classes; ++c) {
                worstScore =
                    std::max(worstScore, double(std::fabs(scores[at * classes + c] - ref[c])));
            }
        }
    }
    // OpenCV and torch sum convolutions in different orders: float rounding, no more.
    EXPECT_LT(worstBox, 2e-3) << "boxes in network pixels";
    EXPECT_LT(worstScore, 1e-4);
}

class YoloExports : public ::testing::Test {
  protected:
    void SetUp() override {
#ifndef QUARROW_ENGINE_TOOL_PATH
        GTEST_SKIP() << "quarrow-engine is not built";
#endif
        exports = readManifest();
    }
    std::vector<Export> exports;
};

TEST_F(YoloExports, TheCommittedSetCoversTheExportersDefaults) {
    std::vector<std::string> names;
    for (const Export& e : exports) {
        names.push_back(e.name);
    }
    for (const char* want :
         {"yolov5_op11", "yolov5_op12", "yolov5_op17", "yolov5_v61", "yolov5_dynbatch",
          "yolov8_op11", "yolov8_op12", "yolov8_op16", "yolov8_op17", "yolov8_dynbatch"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
    }
}

TEST_F(YoloExports, EveryExportPacksAndReproducesTorch) {
    for (const Export& e : exports) {
        SCOPED_TRACE(e.name);
        test::TempDir dir;
        expectReference(e, pack(e, 1, dir.path(), ""), 1);
    }
}

TEST_F(YoloExports, NoExportPacksWithoutNormalisation) {
    // What OpenCV 4.6 makes of the files as the exporters wrote them.
    for (const Export& e : exports) {
        SCOPED_TRACE(e.name);
        test::TempDir dir;
        bool packed = true;
        try {
            pack(e, 1, dir.path(), "--no-normalize");
        } catch (const std::runtime_error&) {
            packed = false;
        }
        EXPECT_FALSE(packed) << "packs without normalisation: the pass test is stale";
    }
}

TEST_F(YoloExports, DynamicBatchExportsRunAtEveryBatchUpToTheMax) {
    for (const Export& e : exports) {
        if (e.dynamic == "none") {
            continue;
        }
        SCOPED_TRACE(e.name);
        test::TempDir dir;
        // A dynamic-batch engine at each batch its profile allows, and engines of a fixed
        // batch above 1 (each run processes all of it).
        const std::string engine = pack(e, e.items, dir.path(), "--dynamic-batch");
        for (int batch = 1; batch <= e.items; ++batch) {
            SCOPED_TRACE(batch);
            expectReference(e, engine, batch);
            if (batch > 1) {
                test::TempDir fixed;
                expectReference(e, pack(e, batch, fixed.path(), ""), batch);
            }
        }
    }
}

TEST_F(YoloExports, ThePlantedCandidateComesOutOfTheVehicleDetectorInImagePixels) {
    // A 128 x 96 image whose 2x2 blocks hold the pattern: the detector's letterbox scales it
    // by exactly 0.5 onto rows 8..55 of the canvas, which is item 0 of the reference.
    cv::Mat image(96, 128, CV_8UC3);
    for (int y = 0; y < 96; ++y) {
        for (int x = 0; x < 128; ++x) {
            for (int c = 0; c < 3; ++c) {
                image.at<cv::Vec3b>(y, x)[c] = static_cast<uchar>(pattern(x / 2, y / 2, c, 0));
            }
        }
    }
    for (const Export& e : exports) {
        // Dynamic-batch exports also as a dynamic-batch engine of up to 3 images.
        for (const std::string& batch : {std::string("1"), std::string("3")}) {
            if (batch == "3" && e.dynamic == "none") {
                continue;
            }
            SCOPED_TRACE(e.name + " packed at batch " + batch);
            test::TempDir dir;
            // Network class 2 is the planted one: it becomes the detector's "car".
            const std::string engine =
                pack(e, std::stoi(batch), dir.path(),
                     batch == "1" ? "--classes 2,5,7" : "--classes 2,5,7 --dynamic-batch");
            VehicleDetector detector(engine, 0.5f, 0.45f);
            std::vector<cv::Mat> images{image};
            std::vector<std::vector<ObjBox>> vehicles;
            detector.detect(images, vehicles);
            ASSERT_EQ(vehicles.size(), 1u);
            ASSERT_EQ(vehicles[0].size(), 1u);
            const ObjBox& box = vehicles[0][0];
            EXPECT_EQ(box.label, "car");
            EXPECT_NEAR(box.score, e.score, 1e-4);
            // Network pixels back to image pixels: (p - offset) / 0.5, offsets 0 and 8.
            EXPECT_NEAR(box.x, (e.cx - e.w / 2) * 2, 1.0);
            EXPECT_NEAR(box.y, (e.cy - e.h / 2 - 8) * 2, 1.0);
            EXPECT_NEAR(box.x + box.width, (e.cx + e.w / 2) * 2, 1.0);
            EXPECT_NEAR(box.y + box.height, (e.cy + e.h / 2 - 8) * 2, 1.0);
        }
    }
}

}  // namespace
}  // namespace quarrow
