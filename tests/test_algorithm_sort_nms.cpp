#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include <quarrow/util/algorithm_util.h>
#include <support/boxes.h>
#include <support/reference_sort_nms.h>

namespace {

using quarrow::ObjBox;
using quarrow::test::box;
using quarrow::test::ids;

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

template <class T>
std::vector<uint64_t> bits(const std::vector<T>& v) {
    std::vector<uint64_t> out;
    for (T x : v) {
        uint64_t u = 0;
        std::memcpy(&u, &x, sizeof(T));
        out.push_back(u);
    }
    return out;
}

TEST(GetSortIndex, ExchangeSortOrders) {
    struct Case {
        const char* name;
        std::vector<float> scores;
        std::vector<int> indices;
        std::vector<float> sorted;
    } cases[] = {
        {"empty", {}, {}, {}},
        {"single", {0.3f}, {0}, {0.3f}},
        {"1 1 2", {1, 1, 2}, {2, 1, 0}, {2, 1, 1}},
        {"0.5 0.9 0.9 0.7", {0.5f, 0.9f, 0.9f, 0.7f}, {1, 2, 3, 0}, {0.9f, 0.9f, 0.7f, 0.5f}},
        {"1 2 1", {1, 2, 1}, {1, 0, 2}, {2, 1, 1}},
        {"all equal", {4, 4, 4, 4, 4}, {0, 1, 2, 3, 4}, {4, 4, 4, 4, 4}},
        {"ascending", {1, 2, 3, 4}, {3, 2, 1, 0}, {4, 3, 2, 1}},
        {"infinities", {-kInf, 1, kInf}, {2, 1, 0}, {kInf, 1, -kInf}},
        // Nothing is greater than NaN and NaN is greater than nothing: a leading NaN stays.
        {"leading NaN", {kNan, 1, 2}, {0, 2, 1}, {kNan, 2, 1}},
        {"inner NaN", {1, kNan, 2}, {2, 1, 0}, {2, kNan, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> scores = c.scores;
        EXPECT_EQ(c.indices, quarrow::getSortIndex(scores));
        EXPECT_EQ(bits(c.sorted), bits(scores));
    }
}

TEST(GetSortIndex, SignedZerosAreTies) {
    std::vector<float> scores = {-0.0f, 0.0f, -0.0f};
    EXPECT_EQ((std::vector<int>{0, 1, 2}), quarrow::getSortIndex(scores));
    EXPECT_TRUE(std::signbit(scores[0]));
    EXPECT_FALSE(std::signbit(scores[1]));
    EXPECT_TRUE(std::signbit(scores[2]));
}

TEST(SortFloat, AscendingAndCarriesCoordinates) {
    // 2 2 1 mirrors "1 1 2" of the descending sort: the equal keys end up reversed.
    std::vector<float> scores = {2, 2, 1};
    std::vector<float> xs = {10, 11, 12, 99};  // longer than scores: the extra entry stays
    std::vector<float> ys = {20, 21, 22};
    quarrow::sort(scores, xs, ys);
    EXPECT_EQ((std::vector<float>{1, 2, 2}), scores);
    EXPECT_EQ((std::vector<float>{12, 11, 10, 99}), xs);
    EXPECT_EQ((std::vector<float>{22, 21, 20}), ys);
}

TEST(SortFloat, RejectsShortCoordinatesUntouched) {
    std::vector<float> scores = {3, 1, 2};
    std::vector<float> longer = {1, 2, 3};
    std::vector<float> shorter = {1, 2};
    EXPECT_THROW(quarrow::sort(scores, shorter, longer), std::invalid_argument);
    EXPECT_THROW(quarrow::sort(scores, longer, shorter), std::invalid_argument);
    EXPECT_EQ((std::vector<float>{3, 1, 2}), scores);
    EXPECT_EQ((std::vector<float>{1, 2, 3}), longer);
}

TEST(SortDouble, Ascending) {
    std::vector<double> scores = {0.5, -1, 0.25, 7, 0.25};
    quarrow::sort(scores);
    EXPECT_EQ((std::vector<double>{-1, 0.25, 0.25, 0.5, 7}), scores);
    // Equal keys show their order through the sign of zero: 0 -0 -1 ends as -1 -0 0.
    std::vector<double> zeros = {0.0, -0.0, -1.0};
    quarrow::sort(zeros);
    EXPECT_EQ(bits(std::vector<double>{-1.0, -0.0, 0.0}), bits(zeros));
}

TEST(NonMaximumSuppression, ThresholdsAndTies) {
    // Boxes 0 and 1 have IoU exactly 0.5 (intersection 200, union 400); 2 is identical to 0;
    // 3 is far from everything.
    std::vector<ObjBox> boxes = {box(0, 0, 30, 10, 0), box(10, 0, 30, 10, 1), box(0, 0, 30, 10, 2),
                                 box(100, 100, 5, 5, 3)};
    struct Case {
        float threshold;
        std::vector<float> scores;
        std::vector<int> kept;
    } cases[] = {
        {0.5f, {0.9f, 0.8f, 0.7f, 0.6f}, {0, 1, 3}},  // IoU equal to the threshold stays
        {0.49f, {0.9f, 0.8f, 0.7f, 0.6f}, {0, 3}},
        {0.99f, {0.5f, 0.5f, 0.5f, 0.5f}, {0, 1, 3}},  // of two equal boxes the first stays
        {0.99f, {0.5f, 0.9f, 0.5f, 0.5f}, {1, 0, 3}},
        {0.99f, {0.1f, 0.1f, 0.9f, 0.1f}, {2, 1, 3}},
        {1.0f, {0.5f, 0.5f, 0.5f, 0.5f}, {0, 1, 2, 3}},  // IoU never exceeds 1
        {kInf, {0.9f, 0.8f, 0.7f, 0.6f}, {0, 1, 2, 3}},
        {kNan, {0.9f, 0.8f, 0.7f, 0.6f}, {0, 1, 2, 3}},
        // IoU 0 > -0.1: a negative threshold suppresses even disjoint boxes.
        {-0.1f, {0.9f, 0.8f, 0.7f, 0.6f}, {0}},
        {0.0f, {0.6f, 0.7f, 0.8f, 0.9f}, {3, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "threshold " << c.threshold << ", kept " << testing::PrintToString(c.kept));
        std::vector<float> scores = c.scores;
        std::vector<ObjBox> out = {box(1, 1, 1, 1, 42)};  // replaced, not appended to
        EXPECT_EQ(1, quarrow::nonMaximumSuppression(boxes, scores, c.threshold, out));
        EXPECT_EQ(c.kept, ids(out));
        std::vector<float> sorted = c.scores;
        quarrow_ref::getSortIndex(sorted);
        EXPECT_EQ(bits(sorted), bits(scores));  // left in descending order
    }
}

TEST(NonMaximumSuppression, EdgeInputs) {
    std::vector<ObjBox> out = {box(1, 1, 1, 1, 42)};
    std::vector<ObjBox> none;
    std::vector<float> noScores;
    EXPECT_EQ(1, quarrow::nonMaximumSuppression(none, noScores, 0.5f, out));
    EXPECT_TRUE(out.empty());

    // Zero-area boxes have IoU NaN with each other and never suppress.
    std::vector<ObjBox> points = {box(5, 5, 0, 0, 0), box(5, 5, 0, 0, 1), box(5, 5, 0, 3, 2)};
    std::vector<float> scores = {0.5f, 0.5f, 0.5f};
    quarrow::nonMaximumSuppression(points, scores, 0.0f, out);
    EXPECT_EQ((std::vector<int>{0, 1, 2}), ids(out));

    // Output boxes keep their own score fields; extra boxes beyond the scores are ignored.
    std::vector<ObjBox> boxes = {box(0, 0, 10, 10, 0), box(50, 0, 10, 10, 1), box(0, 0, 10, 10, 2)};
    boxes[0].score = 0.25f;
    boxes[0].label = "car";
    scores = {0.3f, 0.6f};
    quarrow::nonMaximumSuppression(boxes, scores, 0.5f, out);
    ASSERT_EQ((std::vector<int>{1, 0}), ids(out));
    EXPECT_EQ(0.25f, out[1].score);
    EXPECT_EQ("car", out[1].label);
    EXPECT_EQ((std::vector<float>{0.6f, 0.3f}), scores);

    // Fewer boxes than scores is rejected before anything changes.
    scores = {0.1f, 0.2f, 0.3f, 0.4f};
    EXPECT_THROW(quarrow::nonMaximumSuppression(boxes, scores, 0.5f, out), std::invalid_argument);
    EXPECT_EQ((std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}), scores);
    EXPECT_EQ(2u, out.size());
}

// ---- Randomized differential tests against the literal loops -----------------------------

const int kUlpNeighbours = -1;  // levels value: floats a few hundred ulps apart, tied often
const int kRandomBits = 0;      // levels value: arbitrary float bit patterns

// Heavily tied values: a few levels, signed zeros, infinities and sometimes NaN; or values
// that differ only in their low mantissa bits; or arbitrary floats.
std::vector<float> testValues(std::mt19937& rng, size_t n, int levels, bool withNan) {
    static const float kSpecial[] = {0.0f, -0.0f, kInf, -kInf};
    std::uniform_int_distribution<int> level(0, std::max(levels, 1) - 1);
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<uint32_t> ulps(0, 300);
    std::vector<float> v(n);
    for (float& x : v) {
        int p = pick(rng);
        if (withNan && p < 3) {
            x = kNan;
        } else if (p < 8) {
            x = kSpecial[p % 4];
        } else if (levels == kUlpNeighbours) {
            uint32_t u = 0x3f800000u + ulps(rng);  // 1.0f and above
            if (p % 2 == 0) {
                u |= 0x80000000u;  // and the negatives
            }
            std::memcpy(&x, &u, sizeof(x));
        } else if (levels == kRandomBits) {
            do {
                uint32_t u = static_cast<uint32_t>(rng());
                std::memcpy(&x, &u, sizeof(x));
            } while (std::isnan(x));
        } else {
            x = static_cast<float>(level(rng)) * 0.25f - 1.0f;
        }
    }
    return v;
}

// Two-decimal values in [0, 1], as the scores of a detector rounded for display.
std::vector<float> roundedValues(std::mt19937& rng, size_t n) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) {
        x = std::round(u(rng) * 100.0f) / 100.0f;
    }
    return v;
}

struct Shape {
    size_t n;
    int levels;
    bool withNan;
};

// Many short vectors and a few long ones.
std::vector<Shape> shapes(std::mt19937& rng) {
    std::vector<Shape> out;
    std::uniform_int_distribution<int> len(0, 12);
    std::uniform_int_distribution<int> levels(1, 5);
    for (int k = 0; k < 20000; ++k) {
        out.push_back({static_cast<size_t>(len(rng)), levels(rng), k % 5 == 0});
    }
    // Long runs of one value (thousands of elements) with turns between them.
    out.push_back({4000, 2, false});
    for (size_t n : {300, 3000}) {
        out.push_back({n, kUlpNeighbours, false});
        out.push_back({n, kRandomBits, false});
        out.push_back({n, kRandomBits, true});
    }
    for (size_t n : {100, 257, 1000, 3000}) {
        out.push_back({n, 3, false});
        out.push_back({n, 40, false});
        out.push_back({n, 7, true});
    }
    // Either side of the sizes where the method changes: the exchange loop, the bit-set tie
    // counts, the radix pass and the trees.
    for (size_t n : {16, 17, 40, 255, 256, 1024, 1025}) {
        out.push_back({n, 3, false});
        out.push_back({n, 40, false});
        out.push_back({n, kRandomBits, false});
    }
    return out;
}

TEST(SortDifferential, GetSortIndexMatchesExchangeSort) {
    std::mt19937 rng(20261220);
    for (const Shape& s : shapes(rng)) {
        std::vector<float> input = testValues(rng, s.n, s.levels, s.withNan);
        std::vector<float> expected = input;
        std::vector<float> actual = input;
        std::vector<int> expectedIdx = quarrow_ref::getSortIndex(expected);
        std::vector<int> actualIdx = quarrow::getSortIndex(actual);
        ASSERT_EQ(expectedIdx, actualIdx) << testing::PrintToString(input);
        ASSERT_EQ(bits(expected), bits(actual)) << testing::PrintToString(input);
    }
    for (size_t n : {50, 500, 3000}) {
        std::vector<float> input = roundedValues(rng, n);
        std::vector<float> expected = input;
        std::vector<float> actual = input;
        ASSERT_EQ(quarrow_ref::getSortIndex(expected), quarrow::getSortIndex(actual)) << n;
        ASSERT_EQ(bits(expected), bits(actual));
    }
}

TEST(SortDifferential, SortOverloadsMatchExchangeSort) {
    std::mt19937 rng(7);
    for (const Shape& s : shapes(rng)) {
        std::vector<float> input = testValues(rng, s.n, s.levels, s.withNan);
        std::vector<float> xs(s.n);
        std::vector<float> ys(s.n);
        for (size_t i = 0; i < s.n; ++i) {
            xs[i] = static_cast<float>(i);
            ys[i] = -static_cast<float>(i);
        }
        std::vector<float> es = input, ex = xs, ey = ys;
        std::vector<float> as = input, ax = xs, ay = ys;
        quarrow_ref::sort(es, ex, ey);
        quarrow::sort(as, ax, ay);
        ASSERT_EQ(bits(es), bits(as)) << testing::PrintToString(input);
        ASSERT_EQ(ex, ax) << testing::PrintToString(input);
        ASSERT_EQ(ey, ay);

        std::vector<double> d(input.begin(), input.end());
        std::vector<double> ed = d, ad = d;
        quarrow_ref::sort(ed);
        quarrow::sort(ad);
        ASSERT_EQ(bits(ed), bits(ad)) << testing::PrintToString(input);
    }
}

// Boxes crowded on a small canvas so that most pairs overlap, with some degenerate ones
// (zero and negative sizes) and some far out.
std::vector<ObjBox> crowdedBoxes(std::mt19937& rng, size_t n, int canvas) {
    std::uniform_int_distribution<int> pos(-5, canvas);
    std::uniform_int_distribution<int> size(1, canvas / 2 + 1);
    std::uniform_int_distribution<int> pick(0, 99);
    std::vector<ObjBox> boxes(n);
    for (size_t i = 0; i < n; ++i) {
        int p = pick(rng);
        int w = p < 5 ? 0 : p < 8 ? -size(rng) : size(rng);
        int h = p == 9 ? 0 : p == 10 ? -3 : size(rng);
        int x = p == 11 ? 2000000000 : pos(rng);
        boxes[i] = box(x, pos(rng), w, h, static_cast<int>(i));
        boxes[i].score = static_cast<float>(i);
    }
    return boxes;
}

TEST(NmsDifferential, MatchesLiteralSuppression) {
    std::mt19937 rng(99);
    const float thresholds[] = {0.0f, 0.3f, 0.5f, 0.7f, 1.0f, -0.2f, kNan};
    std::uniform_int_distribution<int> len(0, 30);
    std::uniform_int_distribution<int> canvasPick(0, 2);
    const int canvases[] = {8, 40, 400};
    auto check = [&](size_t n, int canvas, float threshold, bool rounded) {
        std::vector<ObjBox> boxes = crowdedBoxes(rng, n + 2, canvas);  // 2 unread extras
        // Tied levels with NaN scores now and then, or two-decimal scores.
        std::vector<float> scores =
            rounded ? roundedValues(rng, n) : testValues(rng, n, 4, n % 3 == 0);
        std::vector<float> expectedScores = scores;
        std::vector<float> actualScores = scores;
        std::vector<ObjBox> expected, actual;
        quarrow_ref::nonMaximumSuppression(boxes, expectedScores, threshold, expected);
        quarrow::nonMaximumSuppression(boxes, actualScores, threshold, actual);
        ASSERT_EQ(ids(expected), ids(actual))
            << "n " << n << ", canvas " << canvas << ", threshold " << threshold;
        ASSERT_EQ(bits(expectedScores), bits(actualScores));
        for (size_t k = 0; k < actual.size(); ++k) {
            ASSERT_EQ(expected[k].x, actual[k].x);
            ASSERT_EQ(expected[k].width, actual[k].width);
            ASSERT_EQ(expected[k].score, actual[k].score);
        }
    };
    for (int k = 0; k < 3000; ++k) {
        check(static_cast<size_t>(len(rng)), canvases[canvasPick(rng)], thresholds[k % 7],
              k % 2 == 0);
    }
    // Either side of the size where the kept boxes move from a list into a grid.
    for (size_t n : {150, 256, 257, 300, 2000}) {
        for (int canvas : canvases) {
            for (float threshold : thresholds) {
                check(n, canvas, threshold, true);
            }
        }
    }
}

}  // namespace
