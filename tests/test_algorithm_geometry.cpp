#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include <quarrow/util/algorithm_util.h>

#include "support/boxes.h"

namespace {

using quarrow::GridCoord;
using quarrow::ObjBox;
using quarrow::test::box;

ObjBox cells(std::vector<int> is) {
    ObjBox b;
    for (int i : is) {
        GridCoord c;
        c.i = i;
        // Every cell shares one column and row: only the index may tell cells apart.
        c.x = 3;
        c.y = 5;
        b.gridCoords.push_back(c);
    }
    return b;
}

// Same float, NaN included.
void expectSameFloat(float expected, float actual) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << actual;
    } else {
        EXPECT_EQ(expected, actual);
    }
}

TEST(Overlap, SignedIntervalOverlap) {
    struct Case {
        float x1, w1, x2, w2, expected;
    } cases[] = {
        {0, 10, 10, 5, 0},    // touching
        {0, 10, 20, 5, -10},  // disjoint: negative, not clamped
        {0, 10, 5, 10, 5},   {5, 10, 0, 100, 10}, {3, 0, 3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x1 << "," << c.w1 << " / " << c.x2 << "," << c.w2);
        EXPECT_EQ(c.expected, quarrow::overlap(c.x1, c.w1, c.x2, c.w2));
        EXPECT_EQ(c.expected, quarrow::overlap(c.x2, c.w2, c.x1, c.w1));
    }
}

TEST(BoxOverlap, IntersectionUnionAndIou) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        ObjBox a, b;
        float inter, uni, iou;
    } cases[] = {
        {"identical", box(3, 4, 10, 10), box(3, 4, 10, 10), 100, 100, 1.0f},
        {"touching edge", box(0, 0, 10, 10), box(10, 0, 10, 10), 0, 200, 0},
        // Both extents negative: the product would be positive; the result must be 0.
        {"apart on both axes", box(0, 0, 10, 10), box(20, 30, 5, 5), 0, 125, 0},
        {"partial", box(0, 0, 10, 10), box(5, 5, 10, 10), 25, 175, 25.0f / 175.0f},
        {"inside", box(0, 0, 10, 10), box(2, 2, 4, 4), 16, 100, 0.16f},
        {"zero areas", box(5, 5, 0, 0), box(5, 5, 0, 0), 0, 0, nan},
        {"negative coords", box(-10, -10, 10, 10), box(-5, -5, 10, 10), 25, 175, 25.0f / 175.0f},
        // Edges are taken in float: 16777217 becomes 16777216, so the float overlap is 2 where
        // the exact integer overlap is 1.
        {"float edges", box(16777217, 0, 2, 1), box(16777216, 0, 2, 1), 2, 2, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectSameFloat(c.inter, quarrow::boxIntersection(c.a, c.b));
        expectSameFloat(c.uni, quarrow::boxUnion(c.a, c.b));
        expectSameFloat(c.iou, quarrow::rectIou(c.a, c.b));
        expectSameFloat(c.iou, quarrow::rectIou(c.b, c.a));
    }
}

TEST(BoxOverlap, IouDivOneIsOverTheSmallerArea) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        ObjBox a, b;
        float expected;
    } cases[] = {
        {"b inside a", box(0, 0, 10, 10), box(2, 2, 4, 4), 1.0f},
        {"a inside b", box(2, 2, 4, 4), box(0, 0, 10, 10), 1.0f},
        {"partial", box(0, 0, 10, 10), box(5, 0, 10, 20), 0.5f},
        {"disjoint", box(0, 0, 10, 10), box(50, 0, 10, 10), 0.0f},
        {"a has zero area", box(0, 0, 0, 0), box(0, 0, 10, 10), nan},
        {"only b has zero area", box(0, 0, 10, 10), box(0, 0, 0, 0), 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectSameFloat(c.expected, quarrow::rectIouDivOne(c.a, c.b));
    }
}

TEST(BoxOverlap, IouRegionComparesCellIndices) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<int> a, b;
        float expected;
    } cases[] = {
        {"both empty", {}, {}, nan},
        {"one empty", {1, 2}, {}, 0.0f},
        {"identical", {4, 7, 9}, {9, 4, 7}, 1.0f},
        {"disjoint", {1, 2}, {3, 4}, 0.0f},
        {"one cell each, other index", {5}, {6}, 0.0f},
        {"partial", {1, 2, 3}, {2, 3, 4}, 0.5f},
        {"third", {1, 2}, {2, 3, 4, 5}, 0.2f},
        // A repeated cell of a is counted once per repetition: 2 / (2 + 1 - 2).
        {"repeat in a", {1, 1}, {1}, 2.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectSameFloat(c.expected, quarrow::rectIouRegion(cells(c.a), cells(c.b)));
    }
}

TEST(XyxyToObjBox, WritesOnlyTheGeometry) {
    ObjBox b;
    b.score = 0.75f;
    b.class_ = 3;
    b.label = "car";
    b.gridCoords.resize(2);
    quarrow::xyxy2objBox(10, 20, 5, 40, b);
    EXPECT_EQ(10, b.x);
    EXPECT_EQ(-5, b.width);  // corners are not reordered
    EXPECT_EQ(20, b.y);
    EXPECT_EQ(20, b.height);
    EXPECT_EQ(0.75f, b.score);
    EXPECT_EQ(3, b.class_);
    EXPECT_EQ("car", b.label);
    EXPECT_EQ(2u, b.gridCoords.size());

    quarrow::xyxy2objBox(-4, -6, 6, 4, b);
    EXPECT_EQ(-4, b.x);
    EXPECT_EQ(10, b.width);  // no +1
    EXPECT_EQ(-6, b.y);
    EXPECT_EQ(10, b.height);
}

}  // namespace
