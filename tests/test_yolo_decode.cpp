#include <quarrow/platform/cpu/yolo_decode.h>

#include <stdexcept>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace cpu
}  // namespace quarrow
