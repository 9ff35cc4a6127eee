#include <quarrow/models/vehicle_plate_detector.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include <quarrow/models/quarrow_error.h>
#include <quarrow/platform/cpu/test_control.h>

#include <support/detect_fixtures.h>
#include <support/engine_builders.h>

namespace quarrow {
namespace {

using test::Candidate;
using test::oneHot;
using test::SlotCandidates;

// Plate engines have one class more than the colour table, character engines one more
// than the character table, so that out-of-table classes can be scripted.
constexpr int kPlateClasses = 5;
constexpr int kCharClasses = 72;

struct Rect {
    int x, y, w, h;
};

// A plate box (x, y, w, h) of an engine whose canvas is the image itself (ratio 1).
Candidate plateAt(Rect r, int colour, float score = 0.9f) {
    return {float(r.x), float(r.y), float(r.x + r.w), float(r.y + r.h),
            oneHot(kPlateClasses, colour, score)};
}

// A character box at x, 16 rows from y (crop pixels, when the character canvas is the
// crop size).
Candidate charAt(float x, int cls, float y = 4) {
    return {x, y, x + 1, y + 16, oneHot(kCharClasses, cls, 0.9f)};
}

class PlateReaderTest : public testing::Test {
  protected:
    std::string plateEngine(int cols, int rows, const std::vector<SlotCandidates>& runs) {
        return test::writeDetectEngine(m_dir.path(), {1, rows, cols, 6, kPlateClasses}, runs);
    }
    std::string charEngine(int cols, int rows, const std::vector<SlotCandidates>& runs) {
        return test::writeDetectEngine(m_dir.path(), {1, rows, cols, 80, kCharClasses}, runs);
    }
    static cv::Mat image(int cols, int rows) {
        return cv::Mat(rows, cols, CV_8UC3, cv::Scalar(40, 50, 60));
    }

    test::TempDir m_dir;
};

TEST_F(PlateReaderTest, CropRuleEnlargesClampsAndDropsPlatesOutsideTheImage) {
    struct Case {
        const char* what;
        int cols, rows;
        Rect plate;
        Rect expected;  // w == 0: dropped
    };
    const Case cases[] = {
        {"margin 6 inside", 640, 480, {100, 200, 80, 20}, {94, 194, 92, 32}},
        {"left and top clamp to 1", 60, 40, {2, 3, 50, 10}, {1, 1, 54, 15}},
        {"right edge ends at cols - 1", 640, 480, {600, 400, 60, 40}, {588, 388, 51, 64}},
        {"margin of height 32 is 9", 640, 480, {100, 100, 50, 32}, {91, 91, 68, 50}},
        {"right of the image", 640, 480, {700, 10, 40, 20}, {0, 0, 0, 0}},
        {"above the image", 640, 480, {10, -60, 40, 20}, {0, 0, 0, 0}},
        {"ends on the last column", 640, 480, {645, 10, 40, 20}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VehiclePlateDetector reader(plateEngine(c.cols, c.rows, {{{plateAt(c.plate, 2)}}}),
                                    charEngine(32, 16, {}), 0.5f, 0.45f, 0.5f, 0.45f);
        std::vector<cv::Mat> images = {image(c.cols, c.rows)};
        std::vector<std::vector<Plate>> plates;
        const long runsBefore = cpu::test::executeCount();
        reader.detect(images, plates, false);
        ASSERT_EQ(plates.size(), 1u);
        if (c.expected.w == 0) {
            EXPECT_TRUE(plates[0].empty());
            EXPECT_EQ(cpu::test::executeCount() - runsBefore, 1) << "character engine ran";
            continue;
        }
        ASSERT_EQ(plates[0].size(), 1u);
        const Plate& p = plates[0][0];
        EXPECT_EQ(p.x, c.expected.x);
        EXPECT_EQ(p.y, c.expected.y);
        EXPECT_EQ(p.width, c.expected.w);
        EXPECT_EQ(p.height, c.expected.h);
        EXPECT_EQ(p.color, "yellow");
        EXPECT_EQ(p.text, "");
    }
}

TEST_F(PlateReaderTest, ReadsEveryPlateLeftToRightWithItsOwnCharacters) {
    // Four plates, each cropped to 92 x 32; the character canvas is 92 x 32 as well, so
    // character x values are crop pixels. The character engine answers each crop with
    // its next recorded run.
    const std::string plates = plateEngine(
        640, 480,
        {{{plateAt({100, 200, 80, 20}, 0, 0.9f), plateAt({300, 200, 80, 20}, 1, 0.8f),
           plateAt({500, 100, 80, 20}, 4, 0.7f), plateAt({100, 300, 80, 20}, 2, 0.6f)}}});
    const std::string chars =
        charEngine(92, 32,
                   {
                       // 京 A M, returned out of order
                       {{charAt(50, 22), charAt(10, 53), charAt(30, 10)}},
                       // WJ, then a class outside the table (adds nothing), then 1
                       {{charAt(40, 1), charAt(5, 18), charAt(20, 71)}},
                       // no character
                       {},
                       // two rows, read by x alone; the tie at x 20 comes out as the
                       // exchange sort leaves it (a stable sort would give "312")
                       {{charAt(20, 1, 0), charAt(20, 2, 16), charAt(10, 3, 16)}},
                   });
    VehiclePlateDetector reader(plates, chars, 0.5f, 0.45f, 0.5f, 0.45f);
    std::vector<cv::Mat> images = {image(640, 480)};
    std::vector<std::vector<Plate>> out;
    reader.detect(images, out, false);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 4u);
    EXPECT_EQ(out[0][0].text, "京AM");
    EXPECT_EQ(out[0][0].color, "blue");
    EXPECT_EQ(out[0][0].x, 94);
    EXPECT_EQ(out[0][1].text, "WJ1");
    EXPECT_EQ(out[0][1].color, "green");
    EXPECT_EQ(out[0][1].x, 294);
    EXPECT_EQ(out[0][2].text, "");
    EXPECT_EQ(out[0][2].color, "");  // colour class outside the table
    EXPECT_EQ(out[0][2].x, 494);
    EXPECT_EQ(out[0][3].text, "321");
    EXPECT_EQ(out[0][3].color, "yellow");
}

TEST_F(PlateReaderTest, CharacterTableInClassOrder) {
    // One character of every class, class k at x = k.
    std::vector<Candidate> all;
    for (int k = 0; k < 71; ++k) {
        all.push_back({float(k), 2, float(k) + 1, 12, oneHot(kCharClasses, k, 0.9f)});
    }
    VehiclePlateDetector reader(plateEngine(640, 480, {{{plateAt({100, 200, 80, 20}, 3)}}}),
                                charEngine(92, 32, {{all}}), 0.5f, 0.45f, 0.5f, 0.45f);
    std::vector<cv::Mat> images = {image(640, 480)};
    std::vector<std::vector<Plate>> out;
    reader.detect(images, out, false);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 1u);
    EXPECT_EQ(out[0][0].text,
              "0123456789ABCDEFGHWJJKLMNOPQRSTUVWXYZ"
              "云粤鄂豫渝新湘皖苏陕琼青宁闽蒙鲁辽京晋津冀吉沪黑桂贵赣甘浙川藏"
              "挂学警防");
    EXPECT_EQ(out[0][0].color, "white");
}

TEST_F(PlateReaderTest, OnlyOneReadsTheFirstOfTheBestPlatesInsideTheImage) {
    struct Case {
        const char* what;
        std::vector<Candidate> found;
        int expectedX;
        const char* expectedColour;
    };
    const Case cases[] = {
        // Output order is 0.95 (x 300), 0.95 (x 500), 0.9: the first of the tie is read.
        {"tie",
         {plateAt({100, 200, 80, 20}, 0, 0.9f), plateAt({300, 200, 80, 20}, 1, 0.95f),
          plateAt({500, 200, 80, 20}, 2, 0.95f)},
         294,
         "green"},
        // The best box lies outside the image, so the best plate in it is read.
        {"best outside",
         {plateAt({700, 200, 80, 20}, 0, 0.99f), plateAt({100, 200, 80, 20}, 3, 0.6f)},
         94,
         "white"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VehiclePlateDetector reader(plateEngine(640, 480, {{c.found}}),
                                    charEngine(92, 32, {{{charAt(3, 7)}}}), 0.5f, 0.45f, 0.5f,
                                    0.45f);
        std::vector<cv::Mat> images = {image(640, 480)};
        std::vector<std::vector<Plate>> out;
        const long runsBefore = cpu::test::executeCount();
        reader.detect(images, out, true);
        EXPECT_EQ(cpu::test::executeCount() - runsBefore, 2) << "one plate run, one read";
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].size(), 1u);
        EXPECT_EQ(out[0][0].x, c.expectedX);
        EXPECT_EQ(out[0][0].color, c.expectedColour);
        EXPECT_EQ(out[0][0].text, "7");
    }
}

TEST_F(PlateReaderTest, OneListPerImageInPlaceAndReplacesEarlierResults) {
    // Plate run 0 finds a plate, run 1 finds nothing; an empty image runs nothing.
    VehiclePlateDetector reader(plateEngine(640, 480, {{{plateAt({100, 200, 80, 20}, 0)}}, {}}),
                                charEngine(92, 32, {{{charAt(3, 53)}}}), 0.5f, 0.45f, 0.5f, 0.45f);
    std::vector<cv::Mat> images = {image(640, 480), cv::Mat(), image(640, 480)};
    std::vector<std::vector<Plate>> out(7);
    reader.detect(images, out, false);
    ASSERT_EQ(out.size(), 3u);
    ASSERT_EQ(out[0].size(), 1u);
    EXPECT_EQ(out[0][0].text, "京");
    EXPECT_TRUE(out[1].empty());
    EXPECT_TRUE(out[2].empty());

    std::vector<cv::Mat> none;
    reader.detect(none, out, true);
    EXPECT_TRUE(out.empty());

    // A refused image ends the call, after the earlier results were discarded.
    std::vector<cv::Mat> refused = {image(640, 480), cv::Mat(480, 640, CV_8UC1)};
    out.assign(4, std::vector<Plate>(1));
    EXPECT_THROW(reader.detect(refused, out, false), cv::Exception);
    EXPECT_EQ(out.size(), 1u);
}

// The bits of a float, so that a comparison also tells -0 from 0 and reports NaN.
uint32_t bitsOf(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// A character box (x, y, w, h) in crop pixels with explicit class scores.
Candidate charBox(Rect r, std::vector<std::pair<int, float>> classes) {
    std::vector<float> scores(kCharClasses, 0.0f);
    for (const auto& c : classes) {
        scores.at(c.first) = c.second;
    }
    return {float(r.x), float(r.y), float(r.x + r.w), float(r.y + r.h), scores};
}

TEST_F(PlateReaderTest, ReportsThePlateBoxItsScoreAndOneScorePerCharacter) {
    // A 1280 x 960 image on a 640 x 480 plate canvas: ratio 0.5, so the plate box is the
    // candidate doubled and truncated: (201, 400) to (361, 441). Its crop: margin
    // trunc(41 * 0.3f) = 12, so (189, 388, 184, 65), which is also the character canvas.
    const float plateScore = 0.8765432f;
    const std::string plates = test::writeDetectEngine(
        m_dir.path(), {1, 480, 640, 6, kPlateClasses},
        {{{{100.7f, 200.2f, 180.9f, 220.6f, oneHot(kPlateClasses, 1, plateScore)}}}});
    const float s[] = {0.51f, 0.6180339f, 0.7310586f, 0.99f, 0.5000001f};
    const std::string chars = charEngine(
        184, 65,
        {{{charBox({60, 10, 8, 30}, {{1, s[0]}, {2, 0.3f}}), charBox({5, 10, 8, 30}, {{18, s[1]}}),
           charBox({40, 10, 8, 30}, {{71, s[2]}}), charBox({20, 10, 8, 30}, {{53, s[3]}}),
           charBox({30, 10, 8, 30}, {{10, s[4]}})}}});
    VehiclePlateDetector reader(plates, chars, 0.5f, 0.45f, 0.5f, 0.45f);
    std::vector<cv::Mat> images = {image(1280, 960)};
    std::vector<std::vector<Plate>> out;
    reader.detect(images, out, false);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 1u);
    const Plate& p = out[0][0];
    EXPECT_EQ(p.x, 189);
    EXPECT_EQ(p.y, 388);
    EXPECT_EQ(p.width, 184);
    EXPECT_EQ(p.height, 65);
    EXPECT_EQ(p.box.x, 201);
    EXPECT_EQ(p.box.y, 400);
    EXPECT_EQ(p.box.width, 160);
    EXPECT_EQ(p.box.height, 41);
    EXPECT_EQ(p.box.class_, 1);
    EXPECT_EQ(bitsOf(p.box.score), bitsOf(plateScore));
    EXPECT_EQ(bitsOf(p.score), bitsOf(plateScore));
    EXPECT_EQ(p.box.label, "");
    EXPECT_TRUE(p.box.gridCoords.empty());
    // WJ (two characters, one box), 京, A, then a class outside the table (no character,
    // no score), then 1.
    EXPECT_EQ(p.text, "WJ京A1");
    const std::vector<float> expected = {s[1], s[1], s[3], s[4], s[0]};
    ASSERT_EQ(p.charScores.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(bitsOf(p.charScores[k]), bitsOf(expected[k])) << k;
    }
    EXPECT_FALSE(p.valid);
    EXPECT_TRUE(p.candidates.empty()) << "candidates are opt-in";
}

TEST_F(PlateReaderTest, ValidFollowsTheFormatAndTheColour) {
    // One plate per colour class, each read as 京A12345 (an ordinary format: blue or
    // yellow), and a plate without characters.
    const std::vector<Candidate> text = {charAt(1, 53), charAt(13, 10), charAt(25, 1),
                                         charAt(37, 2), charAt(49, 3),  charAt(61, 4),
                                         charAt(73, 5)};
    const std::string plates =
        plateEngine(640, 480,
                    {{{plateAt({100, 100, 80, 20}, 0, 0.9f), plateAt({300, 100, 80, 20}, 1, 0.8f),
                       plateAt({100, 300, 80, 20}, 2, 0.7f), plateAt({300, 300, 80, 20}, 3, 0.6f),
                       plateAt({500, 300, 80, 20}, 0, 0.55f)}}});
    VehiclePlateDetector reader(plates, charEngine(92, 32, {{text}, {text}, {text}, {text}, {}}),
                                0.5f, 0.45f, 0.5f, 0.45f);
    std::vector<cv::Mat> images = {image(640, 480)};
    std::vector<std::vector<Plate>> out;
    reader.detect(images, out, false);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 5u);
    const bool expected[] = {true, false, true, false, false};
    for (size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(out[0][k].color);
        EXPECT_EQ(out[0][k].text, k < 4 ? "京A12345" : "");
        EXPECT_EQ(out[0][k].valid, expected[k]);
        EXPECT_EQ(out[0][k].charScores.size(), k < 4 ? 7u : 0u);
    }
}

TEST_F(PlateReaderTest, TwoRowReadingOrdersTopRowFirstAndLeavesOneRowAlone) {
    // Plate box (100, 100, 88, 44): crop (87, 87, 114, 70), the character canvas. Classes:
    // 37 粤, 11 B, 1 to 5 the digits. The tilted layouts are a two-row plate (top row 10 x
    // 18 boxes 20 apart, 14 above the centre; bottom row 12 x 26 boxes 20 apart, 10 below)
    // turned by 15 degrees either way about (57, 35), box corners rounded: their rows
    // overlap in height, so a split of the raw centres cannot find them.
    struct Case {
        const char* what;
        std::vector<Candidate> found;
        const char* twoRows;  // read with the option
        const char* oneRow;   // read without it
    };
    const Case cases[] = {
        {"one row",
         {charBox({40, 20, 10, 28}, {{3, 0.9f}}), charBox({10, 21, 10, 28}, {{37, 0.9f}}),
          charBox({25, 19, 10, 28}, {{11, 0.9f}}), charBox({55, 22, 10, 28}, {{4, 0.9f}}),
          charBox({70, 20, 10, 28}, {{5, 0.9f}})},
         "粤B345",
         "粤B345"},
        // The boxes at x 40 overlap too little to suppress each other; the tie comes out
        // as getSortIndex leaves it, with the option as without.
        {"one row, tilted, with a tie in x",
         {charBox({10, 10, 10, 28}, {{37, 0.9f}}), charBox({25, 15, 10, 28}, {{11, 0.9f}}),
          charBox({40, 20, 10, 28}, {{1, 0.9f}}), charBox({40, 32, 10, 28}, {{2, 0.9f}}),
          charBox({55, 30, 10, 28}, {{3, 0.9f}})},
         "粤B123",
         "粤B123"},
        {"two rows",
         {charBox({91, 32, 12, 26}, {{5, 0.9f}}), charBox({42, 12, 10, 18}, {{37, 0.9f}}),
          charBox({11, 32, 12, 26}, {{1, 0.9f}}), charBox({62, 12, 10, 18}, {{11, 0.9f}}),
          charBox({31, 32, 12, 26}, {{2, 0.9f}}), charBox({51, 32, 12, 26}, {{3, 0.9f}}),
          charBox({71, 32, 12, 26}, {{4, 0.9f}})},
         "粤B12345",
         "12粤3B45"},
        {"two rows turned clockwise",
         {charBox({46, 10, 10, 18}, {{37, 0.9f}}), charBox({65, 15, 10, 18}, {{11, 0.9f}}),
          charBox({10, 21, 12, 26}, {{1, 0.9f}}), charBox({29, 26, 12, 26}, {{2, 0.9f}}),
          charBox({48, 32, 12, 26}, {{3, 0.9f}}), charBox({68, 37, 12, 26}, {{4, 0.9f}}),
          charBox({87, 42, 12, 26}, {{5, 0.9f}})},
         "粤B12345",
         "12粤3B45"},
        {"two rows turned anticlockwise",
         {charBox({39, 15, 10, 18}, {{37, 0.9f}}), charBox({58, 10, 10, 18}, {{11, 0.9f}}),
          charBox({15, 42, 12, 26}, {{1, 0.9f}}), charBox({34, 37, 12, 26}, {{2, 0.9f}}),
          charBox({54, 32, 12, 26}, {{3, 0.9f}}), charBox({73, 26, 12, 26}, {{4, 0.9f}}),
          charBox({92, 21, 12, 26}, {{5, 0.9f}})},
         "粤B12345",
         "12粤3B45"},
        {"a lone character", {charBox({50, 30, 12, 26}, {{37, 0.9f}})}, "粤", "粤"},
        {"two characters one above the other",
         {charBox({50, 40, 12, 26}, {{1, 0.9f}}), charBox({52, 5, 12, 26}, {{2, 0.9f}})},
         "21",
         "12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool twoRows : {true, false}) {
            PlateReadOptions options;
            options.twoRows = twoRows;
            VehiclePlateDetector reader(plateEngine(640, 480, {{{plateAt({100, 100, 88, 44}, 2)}}}),
                                        charEngine(114, 70, {{c.found}}), 0.5f, 0.45f, 0.5f, 0.45f,
                                        options);
            std::vector<cv::Mat> images = {image(640, 480)};
            std::vector<std::vector<Plate>> out;
            reader.detect(images, out, false);
            ASSERT_EQ(out.size(), 1u);
            ASSERT_EQ(out[0].size(), 1u);
            EXPECT_EQ(out[0][0].text, twoRows ? c.twoRows : c.oneRow) << twoRows;
            EXPECT_EQ(out[0][0].charScores.size(), c.found.size());
        }
    }
}

TEST_F(PlateReaderTest, CandidatesListTheBestDistinctTextsBestFirst) {
    // Worked by hand. Offers per box in reading order (best three classes, those in the
    // table above 0): 京 0.8 / 津 0.4; A 0.9 / 4 0.6 (class 71, 0.5, is outside the table);
    // 8 0.5 / B 0.5 (a tie: the lower class is the best) / 3 0.2. Products: 京A8 and 京AB
    // 0.36, 京48 and 京4B 0.24, 津A8 and 津AB 0.18, 京A3 0.144, 津48 and 津4B 0.12, 京43
    // 0.096, 津A3 0.072, 津43 0.048; scores are their cube roots.
    const std::vector<Candidate> found = {
        charBox({60, 4, 8, 16}, {{8, 0.5f}, {11, 0.5f}, {3, 0.2f}, {7, 0.1f}}),
        charBox({5, 4, 8, 16}, {{53, 0.8f}, {55, 0.4f}}),
        charBox({30, 4, 8, 16}, {{10, 0.9f}, {4, 0.6f}, {71, 0.5f}}),
    };
    struct Expected {
        const char* text;
        double product;
    };
    const Expected all[] = {{"京A8", 0.36}, {"京AB", 0.36},  {"京48", 0.24},  {"京4B", 0.24},
                            {"津A8", 0.18}, {"津AB", 0.18},  {"京A3", 0.144}, {"津48", 0.12},
                            {"津4B", 0.12}, {"京43", 0.096}, {"津A3", 0.072}, {"津43", 0.048}};
    for (const int n : {1, 5, 12, 40}) {
        SCOPED_TRACE(n);
        PlateReadOptions options;
        options.candidates = n;
        VehiclePlateDetector reader(plateEngine(640, 480, {{{plateAt({100, 200, 80, 20}, 0)}}}),
                                    charEngine(92, 32, {{found}}), 0.5f, 0.45f, 0.3f, 0.45f,
                                    options);
        std::vector<cv::Mat> images = {image(640, 480)};
        std::vector<std::vector<Plate>> out;
        reader.detect(images, out, false);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].size(), 1u);
        const Plate& p = out[0][0];
        EXPECT_EQ(p.text, "京A8");
        const size_t expectedCount = std::min<size_t>(size_t(n), 12);
        ASSERT_EQ(p.candidates.size(), expectedCount);
        for (size_t k = 0; k < expectedCount; ++k) {
            EXPECT_EQ(p.candidates[k].text, all[k].text) << k;
            EXPECT_FLOAT_EQ(p.candidates[k].score, float(std::cbrt(all[k].product))) << k;
            EXPECT_FALSE(p.candidates[k].valid);
        }
    }
}

TEST_F(PlateReaderTest, CandidatesSkipATextSpelledTwiceOrderTiesAndMarkValidOnes) {
    struct Case {
        const char* what;
        std::vector<Candidate> found;
        std::vector<std::pair<const char*, double>> expected;  // text, score
        std::vector<bool> valid;
    };
    const Case cases[] = {
        // WJ then a class outside the table (0.8, next J 0.7): "WJ" 0.72, "WJJ" 0.63,
        // "W" 0.40; W + J spells "WJ" again (0.35) and is left out.
        {"spelled twice",
         {charBox({5, 4, 8, 16}, {{18, 0.9f}, {32, 0.5f}}),
          charBox({20, 4, 8, 16}, {{71, 0.8f}, {19, 0.7f}})},
         {{"WJ", std::sqrt(0.72)}, {"WJJ", std::sqrt(0.63)}, {"W", std::sqrt(0.40)}},
         {false, false, false}},
        // A 0.9 / B 0.6, then C 0.9 / D 0.6: AD and BC score alike (0.54), and AD raises
        // the later character, so it comes first.
        {"equal scores",
         {charBox({5, 4, 8, 16}, {{10, 0.9f}, {11, 0.6f}}),
          charBox({20, 4, 8, 16}, {{12, 0.9f}, {13, 0.6f}})},
         {{"AC", 0.9}, {"AD", std::sqrt(0.54)}, {"BC", std::sqrt(0.54)}, {"BD", 0.6}},
         {false, false, false, false}},
        // 沪A1234 then 5 (0.6) or 警 (0.3): a blue plate makes only the first valid.
        {"valid",
         {charAt(1, 58), charAt(13, 10), charAt(25, 1), charAt(37, 2), charAt(49, 3), charAt(61, 4),
          charBox({73, 4, 1, 16}, {{5, 0.6f}, {69, 0.3f}})},
         {{"沪A12345", std::pow(0.9 * 0.9 * 0.9 * 0.9 * 0.9 * 0.9 * 0.6, 1.0 / 7)},
          {"沪A1234警", std::pow(0.9 * 0.9 * 0.9 * 0.9 * 0.9 * 0.9 * 0.3, 1.0 / 7)}},
         {true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlateReadOptions options;
        options.candidates = 4;
        VehiclePlateDetector reader(plateEngine(640, 480, {{{plateAt({100, 200, 80, 20}, 0)}}}),
                                    charEngine(92, 32, {{c.found}}), 0.5f, 0.45f, 0.5f, 0.45f,
                                    options);
        std::vector<cv::Mat> images = {image(640, 480)};
        std::vector<std::vector<Plate>> out;
        reader.detect(images, out, false);
        ASSERT_EQ(out[0].size(), 1u);
        const Plate& p = out[0][0];
        EXPECT_EQ(p.text, c.expected[0].first);
        EXPECT_EQ(p.valid, c.valid[0]);
        ASSERT_EQ(p.candidates.size(), c.expected.size());
        for (size_t k = 0; k < c.expected.size(); ++k) {
            EXPECT_EQ(p.candidates[k].text, c.expected[k].first) << k;
            EXPECT_FLOAT_EQ(p.candidates[k].score, float(c.expected[k].second)) << k;
            EXPECT_EQ(p.candidates[k].valid, c.valid[k]) << k;
        }
    }
}

// Reads corrected by the plate format: a read that is not a valid plate number becomes the
// best valid text within the look-alike classes its boxes offer, when that text scores at
// least correctRatio of the read. Blue plates; every character box scores 0.9 except as
// listed; 53 京, 10 A, 11 B, 24 O, 20 K, digits their own classes.
TEST_F(PlateReaderTest, ReadsAreCorrectedThroughLookAlikeCharacters) {
    const auto box = [](float x, std::vector<std::pair<int, float>> classes) {
        return charBox({int(x), 4, 8, 16}, std::move(classes));
    };
    const auto plain = [&](float x, int cls) { return box(x, {{cls, 0.9f}}); };
    struct Case {
        const char* what;
        std::vector<Candidate> found;
        const char* raw;
        const char* text;  // with correction
    };
    const Case cases[] = {
        {"office letter read as a digit",
         {plain(1, 53), box(13, {{8, 0.9f}, {11, 0.8f}}), plain(25, 1), plain(37, 2), plain(49, 3),
          plain(61, 4), plain(73, 5)},
         "京812345",
         "京B12345"},
        {"O in the serial",
         {plain(1, 53), plain(13, 10), plain(25, 1), box(37, {{24, 0.9f}, {0, 0.7f}}), plain(49, 3),
          plain(61, 4), plain(73, 5)},
         "京A1O345",
         "京A10345"},
        // three letters in an ordinary serial: the B whose 8 scores best turns into 8
        {"the best of several fixes",
         {plain(1, 53), plain(13, 10), box(25, {{11, 0.9f}, {8, 0.5f}}),
          box(37, {{11, 0.9f}, {8, 0.7f}}), box(49, {{11, 0.9f}, {8, 0.6f}}), plain(61, 4),
          plain(73, 5)},
         "京ABBB45",
         "京AB8B45"},
        // (0.05 / 0.9)^(1/7) = 0.66 of the read's score, under the ratio 0.8
        {"look-alike too weak",
         {plain(1, 53), box(13, {{8, 0.9f}, {11, 0.05f}}), plain(25, 1), plain(37, 2), plain(49, 3),
          plain(61, 4), plain(73, 5)},
         "京812345",
         "京812345"},
        {"alternative not a look-alike",
         {plain(1, 53), box(13, {{8, 0.9f}, {20, 0.8f}}), plain(25, 1), plain(37, 2), plain(49, 3),
          plain(61, 4), plain(73, 5)},
         "京812345",
         "京812345"},
        {"valid read left alone",
         {plain(1, 53), plain(13, 10), box(25, {{1, 0.9f}, {29, 0.85f}}), plain(37, 2),
          plain(49, 3), plain(61, 4), plain(73, 5)},
         "京A12345",
         "京A12345"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string plates = plateEngine(640, 480, {{{plateAt({100, 200, 80, 20}, 0)}}});
        const std::string chars = charEngine(92, 32, {{c.found}});
        for (const bool correct : {true, false}) {
            PlateReadOptions options;
            options.correct = correct;
            VehiclePlateDetector reader(plates, chars, 0.5f, 0.45f, 0.5f, 0.45f, options);
            std::vector<cv::Mat> images = {image(640, 480)};
            std::vector<std::vector<Plate>> out;
            reader.detect(images, out, false);
            ASSERT_EQ(out[0].size(), 1u);
            const Plate& p = out[0][0];
            const std::string expected = correct ? c.text : c.raw;
            EXPECT_EQ(p.text, expected) << correct;
            EXPECT_EQ(p.rawText, c.raw) << correct;
            EXPECT_EQ(p.corrected, expected != c.raw) << correct;
            EXPECT_EQ(p.valid, isValidPlate(expected, "blue")) << correct;
            ASSERT_EQ(p.charScores.size(), 7u);
            EXPECT_FLOAT_EQ(p.minCharScore,
                            *std::min_element(p.charScores.begin(), p.charScores.end()));
        }
    }
}

// valid needs every character to reach minCharScore; a correction's character scores are
// those of the classes it took.
TEST_F(PlateReaderTest, ValidNeedsEveryCharacterToReachTheLeastScore) {
    const auto box = [](float x, std::vector<std::pair<int, float>> classes) {
        return charBox({int(x), 4, 8, 16}, std::move(classes));
    };
    const auto plain = [&](float x, int cls) { return box(x, {{cls, 0.9f}}); };
    struct Case {
        const char* what;
        std::vector<Candidate> found;
        float lowest;
    };
    const Case cases[] = {
        {"a weak character",
         {plain(1, 53), plain(13, 10), box(25, {{1, 0.4f}}), plain(37, 2), plain(49, 3),
          plain(61, 4), plain(73, 5)},
         0.4f},
        {"a corrected character",
         {plain(1, 53), box(13, {{8, 0.9f}, {11, 0.75f}}), plain(25, 1), plain(37, 2), plain(49, 3),
          plain(61, 4), plain(73, 5)},
         0.75f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string plates = plateEngine(640, 480, {{{plateAt({100, 200, 80, 20}, 0)}}});
        const std::string chars = charEngine(92, 32, {{c.found}});
        for (const float least : {0.0f, c.lowest, c.lowest + 0.01f}) {
            PlateReadOptions options;
            options.correct = true;
            options.minCharScore = least;
            VehiclePlateDetector reader(plates, chars, 0.5f, 0.45f, 0.1f, 0.45f, options);
            std::vector<cv::Mat> images = {image(640, 480)};
            std::vector<std::vector<Plate>> out;
            reader.detect(images, out, false);
            ASSERT_EQ(out[0].size(), 1u);
            EXPECT_FLOAT_EQ(out[0][0].minCharScore, c.lowest);
            EXPECT_EQ(out[0][0].valid, least <= c.lowest) << least;
        }
    }
}

// The region engine reads the first character again when the character model reads it
// as a region character, and only then.
TEST_F(PlateReaderTest, ARegionEngineRereadsTheRegionCharacter) {
    std::vector<float> probs(31, 0.0f);
    probs[58 - 36] = 0.85f;  // 沪
    probs[53 - 36] = 0.15f;  // 京
    cpu::EngineDesc desc = test::classificationEngine(1, 40, 24, 3, 31);
    desc.recorded = {cpu::RecordedOutputs{{probs}}};
    const std::string region = test::writeEngine(m_dir.path(), desc);
    const auto plain = [](float x, int cls) { return charBox({int(x), 4, 8, 16}, {{cls, 0.6f}}); };
    struct Case {
        const char* what;
        std::vector<Candidate> found;
        const char* text;
        float regionScore;
    };
    const Case cases[] = {
        {"region character",
         {plain(1, 53), plain(13, 10), plain(25, 1), plain(37, 2), plain(49, 3), plain(61, 4),
          plain(73, 5)},
         "沪A12345",
         0.85f},
        // armed police: the first box is "WJ", not a region
        {"no region first",
         {plain(1, 18), plain(13, 53), plain(25, 1), plain(37, 2), plain(49, 3), plain(61, 4),
          plain(73, 5)},
         "WJ京12345",
         -1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlateReadOptions options;
        options.regionEngine = region;
        VehiclePlateDetector reader(plateEngine(640, 480, {{{plateAt({100, 200, 80, 20}, 0)}}}),
                                    charEngine(92, 32, {{c.found}}), 0.5f, 0.45f, 0.5f, 0.45f,
                                    options);
        EXPECT_EQ(reader.regionClassCount(), 31);
        std::vector<cv::Mat> images = {image(640, 480)};
        std::vector<std::vector<Plate>> out;
        reader.detect(images, out, false);
        ASSERT_EQ(out[0].size(), 1u);
        EXPECT_EQ(out[0][0].text, c.text);
        EXPECT_FLOAT_EQ(out[0][0].regionScore, c.regionScore);
        if (c.regionScore >= 0) {
            EXPECT_FLOAT_EQ(out[0][0].charScores[0], c.regionScore);
        }
    }
    // An engine of another class count is refused when the reader is built.
    const std::string wrong =
        test::writeEngine(m_dir.path(), test::classificationEngine(1, 40, 24, 3, 30));
    PlateReadOptions options;
    options.regionEngine = wrong;
    EXPECT_THROW(VehiclePlateDetector(plateEngine(640, 480, {}), charEngine(92, 32, {}), 0.5f,
                                      0.45f, 0.5f, 0.45f, options),
                 QuarrowError);
}

// checkLayout: the separator after the second character leaves the widest gap; in a
// mirrored plate it comes after the fifth. 沪A12345 is well-formed either way.
TEST_F(PlateReaderTest, LayoutCheckWantsTheSeparatorAfterTheSecondCharacter) {
    const int classes[] = {58, 10, 1, 2, 3, 4, 5};
    const struct {
        const char* what;
        float xs[7];
        bool plausible;
    } cases[] = {
        {"separator after the second", {1, 11, 27, 37, 47, 57, 67}, true},
        {"separator after the fifth", {1, 11, 21, 31, 41, 57, 67}, false},
        {"even gaps, the second's widest by one", {1, 11, 22, 32, 42, 52, 62}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Candidate> found;
        for (int k = 0; k < 7; ++k) {
            found.push_back(charAt(c.xs[k], classes[k]));
        }
        const std::string plates = plateEngine(640, 480, {{{plateAt({100, 200, 80, 20}, 0)}}});
        const std::string chars = charEngine(92, 32, {{found}});
        for (const bool check : {false, true}) {
            PlateReadOptions options;
            options.checkLayout = check;
            VehiclePlateDetector reader(plates, chars, 0.5f, 0.45f, 0.5f, 0.45f, options);
            std::vector<cv::Mat> images = {image(640, 480)};
            std::vector<std::vector<Plate>> out;
            reader.detect(images, out, false);
            ASSERT_EQ(out[0].size(), 1u);
            EXPECT_EQ(out[0][0].text, "沪A12345");
            EXPECT_EQ(out[0][0].valid, !check || c.plausible) << check;
        }
    }
}

TEST_F(PlateReaderTest, APlateWithoutCharactersHasNoCandidates) {
    PlateReadOptions options;
    options.candidates = 3;
    options.twoRows = true;
    VehiclePlateDetector reader(plateEngine(640, 480, {{{plateAt({100, 200, 80, 20}, 0)}}}),
                                charEngine(92, 32, {}), 0.5f, 0.45f, 0.5f, 0.45f, options);
    std::vector<cv::Mat> images = {image(640, 480)};
    std::vector<std::vector<Plate>> out;
    reader.detect(images, out, false);
    ASSERT_EQ(out[0].size(), 1u);
    EXPECT_EQ(out[0][0].text, "");
    EXPECT_TRUE(out[0][0].charScores.empty());
    EXPECT_TRUE(out[0][0].candidates.empty());
    EXPECT_FALSE(out[0][0].valid);
}

TEST_F(PlateReaderTest, AFailingCharacterEngineReleasesThePlateModel) {
    const std::string plates = plateEngine(640, 480, {});
    const std::string missing = m_dir.file("chars.engine");
    const cpu::test::LiveCounts before = cpu::test::liveCounts();
    struct Case {
        std::string plate, chars, failing;
    };
    const Case cases[] = {{plates, missing, missing}, {missing, plates, missing}};
    for (const Case& c : cases) {
        try {
            VehiclePlateDetector reader(c.plate, c.chars, 0.5f, 0.45f, 0.5f, 0.45f);
            ADD_FAILURE() << "constructed";
        } catch (const QuarrowError& e) {
            EXPECT_EQ(e.condition(), "ret == 0");
            EXPECT_EQ(e.status(), -3);
            EXPECT_EQ(e.path(), c.failing);
        }
        const cpu::test::LiveCounts after = cpu::test::liveCounts();
        EXPECT_EQ(after.engines, before.engines);
        EXPECT_EQ(after.contexts, before.contexts);
        EXPECT_EQ(after.streams, before.streams);
        EXPECT_EQ(after.deviceAllocations, before.deviceAllocations);
    }
}

}  // namespace
}  // namespace quarrow
