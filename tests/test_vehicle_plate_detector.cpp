#include <quarrow/models/vehicle_plate_detector.h>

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
