#include <algorithm>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <quarrow/util/algorithm_util.h>

namespace {

using quarrow::GridCoord;
using quarrow::ObjBox;

using Rect4 = std::tuple<int, int, int, int>;

std::vector<Rect4> rects(const std::vector<ObjBox>& boxes) {
    std::vector<Rect4> out;
    for (const ObjBox& b : boxes) {
        out.emplace_back(b.x, b.y, b.width, b.height);
    }
    return out;
}

GridCoord cell(int x, int y, int i = 0) {
    GridCoord c;
    c.x = x;
    c.y = y;
    c.i = i;
    return c;
}

TEST(BinaryVector, CellScoreThreshold) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double score;
        int expected;
    } cases[] = {
        {0.61, 0},  // 155
        {0.62, 1},  // 158
        {1.5, 1},   // limited to 255
        {-0.5, 0},  // -127
        {0.0, 0},   {1.0, 1},
        {nan, 0},  // outside the int range: NaN counts as 0, huge values saturate
        {1e300, 1}, {-1e300, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.score);
        std::vector<int> out = {7, 7, 7};
        quarrow::genBinaryVectorfromScore(out, {c.score}, 16, 16, 16);
        EXPECT_EQ(std::vector<int>{c.expected}, out);
    }
}

TEST(BinaryVector, GridCoversWholeCellsOnly) {
    // 100 x 50 pixels in cells of 16: 6 x 3 cells; the extra scores are not read.
    std::vector<double> scores(40, 0.0);
    scores[5] = 1.0;
    scores[17] = 1.0;
    scores[18] = 1.0;
    std::vector<int> out;
    quarrow::genBinaryVectorfromScore(out, scores, 100, 50, 16);
    std::vector<int> expected(18, 0);
    expected[5] = 1;
    expected[17] = 1;
    EXPECT_EQ(expected, out);

    EXPECT_THROW(quarrow::genBinaryVectorfromScore(out, std::vector<double>(17), 100, 50, 16),
                 std::invalid_argument);
    EXPECT_THROW(quarrow::genBinaryVectorfromScore(out, scores, 100, 50, 0), std::invalid_argument);
    EXPECT_EQ(expected, out);  // untouched by the rejected calls
}

TEST(ScoreImage, PaintsPassingCells) {
    // 3 x 2 cells of 16 on an image with 2 uncovered pixels at the right and bottom.
    cv::Mat img(34, 50, CV_8UC3, cv::Scalar(7, 8, 9));
    std::vector<double> scores = {0.4, 0.396, 1.0, 0.0, 2.0, -1.0};
    quarrow::genImgfromScore(img, scores, 50, 34, 16);
    ASSERT_EQ(CV_8UC3, img.type());
    ASSERT_EQ(cv::Size(50, 34), img.size());
    cv::Mat expected = cv::Mat::zeros(34, 50, CV_8UC3);
    expected(cv::Rect(0, 0, 16, 16)).setTo(cv::Scalar::all(102));    // 0.4: 102
    expected(cv::Rect(32, 0, 16, 16)).setTo(cv::Scalar::all(255));   // 1.0: 255
    expected(cv::Rect(16, 16, 16, 16)).setTo(cv::Scalar::all(255));  // 2.0: limited
    EXPECT_EQ(0, cv::norm(img, expected, cv::NORM_INF));             // 0.396 gives 100: not painted
}

TEST(ScoreImage, Errors) {
    cv::Mat small = cv::Mat::zeros(16, 16, CV_8UC1);
    std::vector<double> scores = {1.0, 1.0};
    // The second cell lies outside the image: the first one is painted before the error.
    EXPECT_THROW(quarrow::genImgfromScore(small, scores, 32, 16, 16), cv::Exception);
    EXPECT_EQ(255, small.at<uchar>(0, 0));
    EXPECT_THROW(quarrow::genImgfromScore(small, {1.0}, 32, 16, 16), std::invalid_argument);
    EXPECT_THROW(quarrow::genImgfromScore(small, scores, 32, 16, -1), std::invalid_argument);
}

TEST(BoxesFromVector, GroupsInRasterOrder) {
    struct Case {
        const char* name;
        std::vector<double> dis;
        int gridW, downScale;
        std::vector<Rect4> expected;
        size_t groups;
    } cases[] = {
        // Row 0: 1 0 1; row 1: 1 1 1. Cell (2,0) starts its own group before (2,1) links it,
        // and groups are never merged: the rectangles overlap.
        {"two groups", {1, 0, 1, 1, 1, 1}, 3, 8, {{0, 0, 24, 16}, {16, 0, 8, 8}}, 2},
        {"single cell", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.5}, 5, 8, {{32, 16, 8, 8}}, 1},
        {"empty", {}, 4, 8, {}, 0},
        {"all zero", {0, 0, 0, 0}, 2, 8, {}, 0},
        // Negative values and NaN are foreground too.
        {"negative and NaN",
         {-1, 0, 0, std::numeric_limits<double>::quiet_NaN()},
         2,
         4,
         {{0, 0, 8, 8}},
         1},
        // Pixel coordinates are 32-bit int products and wrap: 4 << 30 is 0, 2 << 30 is INT_MIN.
        {"products wrap",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.5},
         5,
         1 << 30,
         {{0, std::numeric_limits<int>::min(), 1 << 30, 1 << 30}},
         1},
        {"diagonal chain", {1, 0, 0, 0, 1, 0, 0, 0, 1}, 3, 2, {{0, 0, 6, 6}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ObjBox> out;
        std::vector<std::vector<GridCoord>> groups;
        std::vector<double> dis = c.dis;
        quarrow::genBoxesFromVector(dis, c.gridW, c.downScale, &out, &groups);
        EXPECT_EQ(c.expected, rects(out));
        EXPECT_EQ(c.groups, groups.size());
        for (const ObjBox& b : out) {
            EXPECT_EQ(0.0f, b.score);
            EXPECT_EQ(0, b.class_);
            EXPECT_TRUE(b.label.empty());
            EXPECT_TRUE(b.gridCoords.empty());
        }
    }
}

TEST(BoxesFromVector, CellsAndExistingGroups) {
    std::vector<double> dis = {1, 0, 1, 1, 1, 1};
    std::vector<ObjBox> out(1);  // appended to, not cleared
    std::vector<std::vector<GridCoord>> groups;
    quarrow::genBoxesFromVector(dis, 3, 8, &out, &groups);
    ASSERT_EQ(2u, groups.size());
    ASSERT_EQ(4u, groups[0].size());
    EXPECT_EQ(5, groups[0][3].i);
    EXPECT_EQ(2, groups[0][3].x);
    EXPECT_EQ(1, groups[0][3].y);
    EXPECT_EQ(2, groups[1][0].i);
    EXPECT_EQ(3u, out.size());

    // A second pass over an all-zero map adds no group but one rectangle per existing group.
    std::vector<double> zeros(6, 0.0);
    quarrow::genBoxesFromVector(zeros, 3, 8, &out, &groups);
    EXPECT_EQ(2u, groups.size());
    EXPECT_EQ(5u, out.size());
    EXPECT_EQ(Rect4(0, 0, 24, 16), rects(out)[3]);

    // Cells join a matching group from an earlier call.
    std::vector<double> one = {0, 0, 0, 0, 0, 0, 0, 0, 1};  // cell (2, 2)
    quarrow::genBoxesFromVector(one, 3, 8, &out, &groups);
    EXPECT_EQ(2u, groups.size());
    EXPECT_EQ(5u, groups[0].size());
    EXPECT_EQ(Rect4(0, 0, 24, 24), rects(out)[5]);

    EXPECT_THROW(quarrow::genBoxesFromVector(dis, 0, 8, &out, &groups), std::invalid_argument);
    EXPECT_THROW(quarrow::genBoxesFromVector(dis, 3, 8, nullptr, &groups), std::invalid_argument);
    EXPECT_THROW(quarrow::genBoxesFromVector(dis, 3, 8, &out, nullptr), std::invalid_argument);
}

TEST(DisInVector, FirstGroupWithANeighbour) {
    std::vector<std::vector<GridCoord>> groups = {{cell(0, 0), cell(1, 0)}, {cell(5, 5)}};
    struct Case {
        GridCoord c;
        int expected;
    } cases[] = {
        {cell(2, 1), 0},   // diagonal to (1, 0)
        {cell(3, 0), -1},  // two columns away from every cell
        {cell(1, 0), 0},   // the cell itself
        {cell(4, 6), 1},
        {cell(-1, -1), 0},
        {cell(5, 3), -1},
        {cell(9, 9, 0), -1},  // the i field is not consulted
        {cell(std::numeric_limits<int>::min(), 0), -1},
        {cell(std::numeric_limits<int>::max(), 5), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.c.x << "," << c.c.y);
        EXPECT_EQ(c.expected, quarrow::disInVector(c.c, groups));
    }
    std::vector<std::vector<GridCoord>> none;
    EXPECT_EQ(-1, quarrow::disInVector(cell(0, 0), none));
    // Of two groups holding neighbours, the first.
    groups.push_back({cell(2, 2)});
    EXPECT_EQ(0, quarrow::disInVector(cell(2, 1), groups));
}

TEST(BoxesFromBinary, OuterContours) {
    cv::Mat zero = cv::Mat::zeros(30, 30, CV_8UC1);
    EXPECT_TRUE(quarrow::genBoxesFromBinary(zero).empty());

    cv::Mat square = cv::Mat::zeros(30, 30, CV_8UC1);
    square(cv::Rect(5, 5, 10, 10)).setTo(255);
    EXPECT_EQ((std::vector<Rect4>{{5, 5, 10, 10}}), rects(quarrow::genBoxesFromBinary(square)));

    // A ring with a dot in its hole: only the outer bound.
    cv::Mat ring = cv::Mat::zeros(30, 30, CV_8UC1);
    ring(cv::Rect(2, 3, 20, 15)).setTo(1);
    ring(cv::Rect(5, 6, 14, 9)).setTo(0);
    ring.at<uchar>(10, 10) = 1;
    cv::Mat before = ring.clone();
    EXPECT_EQ((std::vector<Rect4>{{2, 3, 20, 15}}), rects(quarrow::genBoxesFromBinary(ring)));
    EXPECT_EQ(0, cv::norm(ring, before, cv::NORM_INF));  // not modified

    // Separate shapes, one at the image corner.
    cv::Mat two = cv::Mat::zeros(30, 30, CV_8UC1);
    two(cv::Rect(0, 0, 3, 4)).setTo(255);
    two(cv::Rect(20, 20, 10, 10)).setTo(255);
    std::vector<Rect4> got = rects(quarrow::genBoxesFromBinary(two));
    std::sort(got.begin(), got.end());
    EXPECT_EQ((std::vector<Rect4>{{0, 0, 3, 4}, {20, 20, 10, 10}}), got);

    cv::Mat colour(30, 30, CV_8UC3, cv::Scalar::all(255));
    EXPECT_THROW(quarrow::genBoxesFromBinary(colour), cv::Exception);
}

}  // namespace
