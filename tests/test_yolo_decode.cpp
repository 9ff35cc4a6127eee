#include <quarrow/platform/cpu/yolo_decode.h>

#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include <quarrow/models/vehicle_detector.h>

#include <support/engine_builders.h>

namespace quarrow {
namespace cpu {
namespace {

// Two candidates with three raw classes; output classes are raw 2, then raw 0.
const YoloDecode kRowsDecode{YoloLayout::kRows, 3, {2, 0}};
const YoloDecode kColumnsDecode{YoloLayout::kColumns, 3, {2, 0}};

TEST(YoloDecode, RowsAndColumnsGiveCornersAndSelectedScores) {
    // cx, cy, w, h, objectness, c0, c1, c2
    const std::vector<float> rows = {
        20, 30, 10, 21, 0.5f, 0.25f, 0.9f, 0.75f,  //
        5,  6,  3,  4,  1.0f, 0.5f,  0.0f, 0.125f,
    };
    // the same candidates, one column each, without objectness
    const std::vector<float> columns = {
        20, 5, 30, 6, 10, 3, 21, 4, 0.25f, 0.5f, 0.9f, 0.0f, 0.75f, 0.125f,
    };
    struct Case {
        const char* what;
        const YoloDecode& decode;
        const std::vector<float>& raw;
        std::vector<int> shape;
        std::vector<float> scores;
    };
    const Case cases[] = {
        {"rows", kRowsDecode, rows, {1, 2, 8}, {0.5f * 0.75f, 0.5f * 0.25f, 0.125f, 0.5f}},
        {"columns", kColumnsDecode, columns, {1, 7, 2}, {0.75f, 0.25f, 0.125f, 0.5f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> scores(4), boxes(8);
        std::string error;
        ASSERT_TRUE(runYoloDecode(c.decode, c.raw.data(), c.shape, 1, 2, scores.data(),
                                  boxes.data(), error))
            << error;
        EXPECT_EQ(scores, c.scores);
        EXPECT_EQ(boxes, (std::vector<float>{15, 19.5f, 25, 40.5f, 3.5f, 4, 6.5f, 8}));
    }

    // All classes in raw order when none are selected; a batch of two.
    const YoloDecode all{YoloLayout::kRows, 3, {}};
    std::vector<float> twice = rows;
    twice.insert(twice.end(), rows.begin(), rows.end());
    std::vector<float> scores(12), boxes(16);
    std::string error;
    ASSERT_TRUE(
        runYoloDecode(all, twice.data(), {2, 2, 8}, 2, 2, scores.data(), boxes.data(), error));
    EXPECT_EQ(scores[6], 0.5f * 0.25f);
    EXPECT_EQ(scores[8], 0.5f * 0.75f);
    EXPECT_EQ(boxes[12], 3.5f);
}

TEST(YoloDecode, RefusesRawShapesThatDoNotFit) {
    const std::vector<float> raw(64);
    std::vector<float> scores(16), boxes(32);
    const std::vector<int> shapes[] = {{1, 2, 9}, {1, 3, 8}, {2, 2, 8}, {1, 16}, {1, 8, 2}};
    for (const std::vector<int>& shape : shapes) {
        std::string error;
        EXPECT_FALSE(runYoloDecode(kRowsDecode, raw.data(), shape, 1, 2, scores.data(),
                                   boxes.data(), error));
        EXPECT_NE(error.find("raw YOLO output"), std::string::npos) << error;
    }
}

TEST(YoloDecode, SectionRoundTripsAndRefusesEveryBadField) {
    const PayloadSection good = encodeYoloDecode(kColumnsDecode);
    EXPECT_TRUE(good.required);
    YoloDecode back;
    std::string error;
    ASSERT_TRUE(parseYoloDecode(good, back, error)) << error;
    EXPECT_EQ(back.layout, YoloLayout::kColumns);
    EXPECT_EQ(back.classes, 3u);
    EXPECT_EQ(back.selected, (std::vector<uint32_t>{2, 0}));

    // Truncated at every byte, and one byte too many.
    for (size_t size = 0; size < good.bytes.size(); ++size) {
        PayloadSection cut = good;
        cut.bytes.resize(size);
        EXPECT_FALSE(parseYoloDecode(cut, back, error)) << size;
    }
    PayloadSection longer = good;
    longer.bytes.push_back(0);
    EXPECT_FALSE(parseYoloDecode(longer, back, error));

    struct Field {
        const char* what;
        size_t offset;
        uint32_t value;
    };
    const Field fields[] = {
        {"version", 0, 2},      {"layout", 4, 2},
        {"no classes", 8, 0},   {"too many classes", 8, kMaxYoloClasses + 1},
        {"count", 12, 3},       {"huge count", 12, 0xffffffffu},
        {"class index", 16, 3},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.what);
        PayloadSection bad = good;
        for (int k = 0; k < 4; ++k) {
            bad.bytes[f.offset + k] = static_cast<uint8_t>(f.value >> (8 * k));
        }
        EXPECT_FALSE(parseYoloDecode(bad, back, error));
        EXPECT_FALSE(error.empty());
    }
    EXPECT_THROW(encodeYoloDecode({YoloLayout::kRows, 3, {3}}), std::invalid_argument);
}

TEST(YoloDecode, ChecksTheBindingsItFills) {
    auto engine = [](std::vector<BindingDesc> outputs) {
        EngineDesc desc;
        desc.kind = ExecutorKind::kOnnx;
        desc.bindings = {test::inputBinding("images", {1, 64, 64, 3})};
        desc.bindings.insert(desc.bindings.end(), outputs.begin(), outputs.end());
        desc.onnx.sections = {encodeYoloDecode(kRowsDecode)};
        return desc;
    };
    const BindingDesc scores = test::outputBinding("scores", {1, 6, 2});
    const BindingDesc boxes = test::outputBinding("boxes", {1, 6, 1, 4});
    YoloDecode decode;
    bool found = false;
    std::string error;
    ASSERT_TRUE(findYoloDecode(engine({scores, boxes}), decode, found, error)) << error;
    EXPECT_TRUE(found);
    EXPECT_EQ(decode.selected, kRowsDecode.selected);

    const std::vector<BindingDesc> bad[] = {
        {scores},
        {boxes, scores},
        {test::outputBinding("scores", {1, 6, 3}), boxes},
        {scores, test::outputBinding("boxes", {1, 5, 1, 4})},
        {scores, test::outputBinding("boxes", {1, 6, 4})},
    };
    for (const std::vector<BindingDesc>& outputs : bad) {
        EXPECT_FALSE(findYoloDecode(engine(outputs), decode, found, error));
        EXPECT_FALSE(error.empty());
    }
    EngineDesc twice = engine({scores, boxes});
    twice.onnx.sections.push_back(twice.onnx.sections[0]);
    EXPECT_FALSE(findYoloDecode(twice, decode, found, error));

    EngineDesc none = engine({scores, boxes});
    none.onnx.sections.clear();
    ASSERT_TRUE(findYoloDecode(none, decode, found, error));
    EXPECT_FALSE(found);
}

// Generated opset-11 networks with a YOLO-style raw output (six fixed candidates, four
// raw classes; tests/fixtures/make_detect_fixtures.py) run through OpenCV DNN and the
// decode step, read by VehicleDetector with raw classes 2, 0, 3 as car, bus, truck.
struct Vehicle {
    int x, y, width, height;
    const char* label;
    float score;
};
struct YoloCase {
    const char* fixture;
    YoloLayout layout;
    std::vector<Vehicle> expected;
};
// A 128 x 96 image on the 64 x 64 canvas: ratio 0.5, top offset 8. The fifth candidate
// overlaps the first and is suppressed; the fourth passes only without objectness.
const YoloCase kYoloCases[] = {
    {"yolo_rows",
     YoloLayout::kRows,
     {{30, 24, 20, 40, "car", 0.9f * 0.8f},
      {72, 16, 16, 16, "bus", 0.7f * 0.9f},
      {94, 74, 12, 20, "truck", 0.95f * 0.3f}}},
    {"yolo_columns",
     YoloLayout::kColumns,
     {{72, 16, 16, 16, "bus", 0.9f},
      {30, 24, 20, 40, "car", 0.8f},
      {16, 0, 8, 8, "car", 0.5f},
      {94, 74, 12, 20, "truck", 0.3f}}},
};

void expectVehicles(const std::string& enginePath, const std::vector<Vehicle>& expected) {
    VehicleDetector detector(enginePath, 0.25f, 0.45f);
    std::vector<cv::Mat> images = {cv::Mat(96, 128, CV_8UC3, cv::Scalar(90, 100, 110))};
    std::vector<std::vector<ObjBox>> vehicles;
    detector.detect(images, vehicles);
    ASSERT_EQ(vehicles.size(), 1u);
    ASSERT_EQ(vehicles[0].size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE(k);
        const ObjBox& box = vehicles[0][k];
        EXPECT_EQ(box.x, expected[k].x);
        EXPECT_EQ(box.y, expected[k].y);
        EXPECT_EQ(box.width, expected[k].width);
        EXPECT_EQ(box.height, expected[k].height);
        EXPECT_EQ(box.label, expected[k].label);
        EXPECT_EQ(box.score, expected[k].score);
    }
}

TEST(YoloDecode, VehicleDetectorReadsAYoloNetworkEndToEnd) {
    for (const YoloCase& c : kYoloCases) {
        SCOPED_TRACE(c.fixture);
        QUARROW_ONNX_FIXTURE(onnx, c.fixture);
        test::TempDir dir;
        EngineDesc desc = test::onnxEngine(
            onnx,
            {test::inputBinding("images", {1, 64, 64, 3}), test::outputBinding("scores", {1, 6, 3}),
             test::outputBinding("boxes", {1, 6, 1, 4})},
            1, {"output0"});
        desc.onnx.sections = {encodeYoloDecode({c.layout, 4, {2, 0, 3}})};
        expectVehicles(test::writeEngine(dir.path(), desc), c.expected);
    }
}

// The same through engines written by 'quarrow-engine pack --yolo' (run by its own ctest
// entry, which names the tool in QUARROW_ENGINE_TOOL).
TEST(YoloDecodeTool, PackedEnginesRunInTheVehicleDetector) {
    const char* tool = std::getenv("QUARROW_ENGINE_TOOL");
    if (tool == nullptr) {
        GTEST_SKIP() << "QUARROW_ENGINE_TOOL is not set";
    }
    for (const YoloCase& c : kYoloCases) {
        SCOPED_TRACE(c.fixture);
        QUARROW_ONNX_FIXTURE(onnx, c.fixture);
        test::TempDir dir;
        const std::string engine = dir.file("vehicles.engine");
        const std::string command = std::string(tool) + " pack --onnx " + onnx +
                                    " --input images:2x64x64x3 --yolo " +
                                    (c.layout == YoloLayout::kRows ? "rows" : "columns") +
                                    " --classes 2,0,3 -o " + engine + " > /dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        expectVehicles(engine, c.expected);
    }
}

}  // namespace
}  // namespace cpu
}  // namespace quarrow
