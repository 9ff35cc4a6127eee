#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <quarrow/util/algorithm_util.h>

#include "support/boxes.h"

namespace {

using quarrow::ObjBox;
using quarrow::RectSelector;
using quarrow::test::box;
using quarrow::test::ids;

// Boxes numbered in list order.
std::vector<ObjBox> numbered(std::vector<ObjBox> boxes) {
    for (size_t i = 0; i < boxes.size(); ++i) {
        boxes[i].class_ = static_cast<int>(i);
    }
    return boxes;
}

// A filter run on rects numbered in list order, and the numbers it keeps.
struct FilterCase {
    const char* name;
    void (*filter)(RectSelector&);
    std::vector<ObjBox> rects;
    std::vector<int> kept;
};

std::vector<int> keptBy(const FilterCase& c) {
    RectSelector s;
    s.init(numbered(c.rects));
    c.filter(s);
    return ids(s.getRect());
}

TEST(RectSelector, EmptyListStaysEmpty) {
    RectSelector s;
    EXPECT_TRUE(s.getRect().empty());  // before init
    s.init({});
    cv::Mat mask = cv::Mat::zeros(10, 10, CV_8UC1);
    std::vector<float> lanes = {1};
    s.rmInside();
    s.rmOverlop(0.5f);
    s.rmLittle(1, 1);
    s.rmBig(10, 10);
    s.rmBigRatio(10, 10, 10, 0.5f);
    s.rmBigWithRoadMask(mask, lanes, 1.0f);
    s.rmRatio();
    EXPECT_TRUE(s.getRect().empty());
}

TEST(RectSelector, SizeAndRatioFilters) {
    const FilterCase cases[] = {
        {"rmLittle(10, 10)",
         [](RectSelector& s) { s.rmLittle(10, 10); },
         {box(0, 0, 10, 20), box(0, 0, 11, 11), box(0, 0, 20, 10), box(0, 0, 5, 5),
          box(0, 0, 30, 30)},
         {1, 4}},
        {"rmBig(100, 100)",
         [](RectSelector& s) { s.rmBig(100, 100); },
         {box(0, 0, 100, 50), box(0, 0, 99, 99), box(0, 0, 50, 100), box(0, 0, 300, 300)},
         {1}},
        {"rmRatio",
         [](RectSelector& s) { s.rmRatio(); },
         {box(0, 0, 40, 10), box(0, 0, 39, 10), box(0, 0, 10, 40), box(0, 0, 10, 39),
          box(0, 0, 0, 0), box(0, 0, 10, 0), box(0, 0, -10, 10), box(0, 0, 0, 10)},
         {1, 3, 4}},
        // The ratio is stored as float: 3.9999999 becomes 4 and 0.250000006 becomes 0.25,
        // where a double comparison would keep both.
        {"rmRatio: float ratio",
         [](RectSelector& s) { s.rmRatio(); },
         {box(0, 0, 39999999, 10000000), box(0, 0, 10000000, 39999999),
          box(0, 0, 3999999, 1000000)},
         {2}},
        // Limit 0.5 * 200 = 100 for a centre on row 0, 200 for a centre on row 1000.
        {"rmBigRatio(200, 200, 1000, 0.5)",
         [](RectSelector& s) { s.rmBigRatio(200, 200, 1000, 0.5f); },
         {box(0, 0, 100, 1), box(0, 0, 99, 1), box(0, -50, 1, 100), box(0, 999, 199, 2),
          box(0, 999, 200, 2), box(0, 901, 2, 199), box(0, 900, 2, 200)},
         {1, 3, 5}},
        // Centre row 282: the float limit 498 * currRatio is exactly 415, where all-double
        // and all-float arithmetic both give a little more and would keep width 415.
        {"rmBigRatio(498, 10000, 657, 0.708)",
         [](RectSelector& s) { s.rmBigRatio(498, 10000, 657, 0.708f); },
         {box(0, 281, 415, 2), box(0, 281, 414, 2)},
         {1}},
        // Centre row 209: the float limit is 117.000008, where all-double and all-float
        // arithmetic both give at most 117 and would remove width 117.
        {"rmBigRatio(172, 10000, 1419, 0.625)",
         [](RectSelector& s) { s.rmBigRatio(172, 10000, 1419, 0.625f); },
         {box(0, 208, 117, 2), box(0, 208, 118, 2)},
         {0}},
        // Centre row 2: 1 - ratio is the float 0.9, so 50 * currRatio is 50 * 0.29999998,
        // below 15, where 1 - ratio in double gives 0.3 and would keep width 15.
        {"rmBigRatio(50, 10000, 9, 0.1)",
         [](RectSelector& s) { s.rmBigRatio(50, 10000, 9, 0.1f); },
         {box(0, 0, 15, 4), box(0, 0, 14, 4)},
         {1}},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.kept, keptBy(c));
    }
}

TEST(RectSelector, NeighbourFilters) {
    const FilterCase cases[] = {
        {"rmInside: identical keeps the later",
         [](RectSelector& s) { s.rmInside(); },
         {box(5, 5, 10, 10), box(5, 5, 10, 10)},
         {1}},
        {"rmInside: shared edge counts as inside",
         [](RectSelector& s) { s.rmInside(); },
         {box(0, 0, 100, 100), box(0, 50, 10, 50), box(95, 0, 10, 10)},
         {0, 2}},
        {"rmInside: nested chain",
         [](RectSelector& s) { s.rmInside(); },
         {box(10, 10, 5, 5), box(0, 0, 100, 100), box(5, 5, 20, 20)},
         {1}},
        // IoU 60 / 100 = 0.6: the earlier one goes.
        {"rmOverlop(0.5): above",
         [](RectSelector& s) { s.rmOverlop(0.5f); },
         {box(0, 0, 80, 1), box(20, 0, 80, 1)},
         {1}},
        // IoU 200 / 400 = 0.5 exactly.
        {"rmOverlop(0.5): at the threshold",
         [](RectSelector& s) { s.rmOverlop(0.5f); },
         {box(0, 0, 30, 10), box(10, 0, 30, 10)},
         {0, 1}},
        // 0-1 and 1-2 overlap by 0.71, 0-2 by exactly 0.5: overlaps chain to the last.
        {"rmOverlop(0.5): chain",
         [](RectSelector& s) { s.rmOverlop(0.5f); },
         {box(0, 0, 30, 10), box(5, 0, 30, 10), box(10, 0, 30, 10)},
         {2}},
        // Edges wrap as 32-bit ints: the first box's right edge comes out negative, so it
        // counts as inside the second.
        {"rmInside: edges wrap",
         [](RectSelector& s) { s.rmInside(); },
         {box(2147483640, 0, 10, 10), box(0, 0, 2147483647, 10)},
         {1}},
        {"rmBig then rmInside",
         [](RectSelector& s) {
             s.rmBig(100, 100);
             s.rmInside();
         },
         {box(0, 0, 200, 200), box(10, 10, 20, 20)},
         {1}},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.kept, keptBy(c));
    }
}

TEST(RectSelector, InitReplacesTheList) {
    RectSelector s;
    s.init(numbered({box(0, 0, 5, 5), box(0, 0, 50, 50)}));
    s.rmLittle(10, 10);
    s.init(numbered({box(0, 0, 1, 1), box(0, 0, 2, 2), box(0, 0, 3, 3)}));
    EXPECT_EQ((std::vector<int>{0, 1, 2}), ids(s.getRect()));
}

class RoadMaskTest : public testing::Test {
  protected:
    // 60 rows by 400 columns; road on columns 50..349 (one segment 300 wide) on every row,
    // plus a second segment on columns 370..389 on rows 40 and below.
    void SetUp() override {
        mask = cv::Mat::zeros(60, 400, CV_8UC1);
        mask(cv::Rect(50, 0, 300, 60)).setTo(255);
        mask(cv::Rect(370, 40, 20, 20)).setTo(255);
    }

    std::vector<int> run(std::vector<ObjBox> rects, std::vector<float> lanes, float least) {
        RectSelector s;
        s.init(numbered(rects));
        s.rmBigWithRoadMask(mask, lanes, least);
        return ids(s.getRect());
    }

    cv::Mat mask;
};

TEST_F(RoadMaskTest, LaneWidthLimit) {
    // Centres on row 20: x + width / 2 and y + height / 2.
    std::vector<ObjBox> rects = {
        box(150, -30, 100, 100),  // 100 x 100 fits one lane of 300 / 3
        box(150, -30, 101, 100),  // too wide
        box(150, -30, 100, 101),  // too tall
        box(0, 15, 30, 10),       // centre column 15 lies on no road
        box(370, 35, 200, 10),    // centre (470, 40) is off the mask's road
    };
    EXPECT_EQ((std::vector<int>{0, 3, 4}), run(rects, {3}, 0.0f));
    // carLeastWidth raises the limit.
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), run(rects, {3}, 150.0f));
    // A lane count of 0 gives an infinite lane width.
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), run(rects, {0}, 0.0f));
    // The segment edge x + width is inclusive: centre column 350 is still on the road, 351
    // is not.
    EXPECT_EQ((std::vector<int>{1}),
              run({box(299, 10, 102, 20), box(300, 10, 102, 20)}, {3}, 0.0f));
}

TEST_F(RoadMaskTest, SegmentsCountFromTheLeft) {
    // On row 50 the segments are [50, 350] and [370, 390]; a 21 wide box on the second one
    // is measured against its 20 / 1 width only when its lane count is listed.
    std::vector<ObjBox> rects = {box(370, 45, 21, 10)};
    EXPECT_EQ((std::vector<int>{0}), run(rects, {3}, 0.0f));  // no entry for segment 1
    EXPECT_EQ((std::vector<int>{}), run(rects, {3, 1}, 0.0f));
    EXPECT_EQ((std::vector<int>{0}), run(rects, {3, 0.5f}, 0.0f));
}

TEST_F(RoadMaskTest, StripOutsideTheMaskRaisesAfterEarlierRemovals) {
    RectSelector s;
    // The first box is removed, the second is centred on row 0, so its strip starts at -1.
    s.init(numbered({box(100, 10, 200, 20), box(100, -5, 10, 10), box(0, 0, 1, 1)}));
    std::vector<float> lanes = {3};
    EXPECT_THROW(s.rmBigWithRoadMask(mask, lanes, 0.0f), cv::Exception);
    EXPECT_EQ((std::vector<int>{1, 2}), ids(s.getRect()));

    cv::Mat colour(60, 400, CV_8UC3, cv::Scalar::all(255));
    s.init({box(100, 10, 10, 10)});
    EXPECT_THROW(s.rmBigWithRoadMask(colour, lanes, 0.0f), cv::Exception);
}

}  // namespace
