#include <cmath>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include <quarrow/util/algorithm_util.h>

namespace {

const double kSqrt2 = std::sqrt(2.0);

TEST(VectorDistance, DistanceOfUnitLengthForms) {
    struct Case {
        const char* name;
        std::vector<float> f1, f2;
        double expected;
    } cases[] = {
        {"same direction", {3, 4}, {6, 8}, 0.0},
        {"orthogonal", {1, 0}, {0, 1}, kSqrt2},
        {"opposite", {1, 0}, {-1, 0}, 2.0},
        {"empty", {}, {}, 0.0},
        {"longer second is cut", {1, 0}, {0, 1, 5}, kSqrt2},
        {"empty first, any second", {}, {1, 2}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(c.expected, quarrow::calVectorDistance(c.f1, c.f2));
    }
    EXPECT_TRUE(std::isnan(quarrow::calVectorDistance({0, 0}, {1, 0})));
    EXPECT_TRUE(std::isnan(quarrow::calVectorDistance({1, 0}, {0, 0})));
}

TEST(VectorDistance, SquaresAreSinglePrecision) {
    // 4097^2 = 16785409 is not a float; in single precision it rounds to 16785408. The norms
    // therefore differ from the exact ones by a relative 3e-8, which the double steps keep.
    std::vector<float> f1 = {4097.0f, 0.0f};
    std::vector<float> f2 = {1.0f, 0.0f};
    double n1 = std::sqrt(static_cast<double>(16785408.0f));
    double d = 4097.0 / n1 - 1.0;
    EXPECT_EQ(std::sqrt(d * d), quarrow::calVectorDistance(f1, f2));
    EXPECT_NE(0.0, quarrow::calVectorDistance(f1, f2));
}

TEST(VectorDistance, RejectsShorterSecondArgument) {
    EXPECT_THROW(quarrow::calVectorDistance({1, 0, 0}, {1, 0}), std::invalid_argument);
    EXPECT_THROW(quarrow::calVectorDistance({1}, {}), std::invalid_argument);
    EXPECT_THROW(quarrow::calVectorDistances({{1}, {1}}, {{1}}), std::invalid_argument);
    // An entry pair with a short second vector is rejected like a single call.
    EXPECT_THROW(quarrow::calVectorDistances({{1, 0}}, {{1}}), std::invalid_argument);
}

TEST(VectorDistance, ListsArePairedByPosition) {
    std::vector<double> d = quarrow::calVectorDistances({{1, 0}, {1, 1}}, {{0, 1}, {2, 2}});
    ASSERT_EQ(2u, d.size());
    EXPECT_DOUBLE_EQ(kSqrt2, d[0]);
    EXPECT_DOUBLE_EQ(0.0, d[1]);

    EXPECT_TRUE(quarrow::calVectorDistances({}, {{1, 2}, {3}}).empty());

    // A longer second list: the extra entries are ignored; an all-zero entry gives NaN there.
    d = quarrow::calVectorDistances({{0, 0}, {1, 0}}, {{1, 0}, {1, 0}, {9}});
    ASSERT_EQ(2u, d.size());
    EXPECT_TRUE(std::isnan(d[0]));
    EXPECT_EQ(0.0, d[1]);
}

}  // namespace
