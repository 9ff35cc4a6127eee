#pragma once

#include <vector>

#include <gtest/gtest.h>

namespace quarrow {
namespace test {

// Bitwise equality of two float vectors (NaN equal to the same NaN); on a difference says
// where.
::testing::AssertionResult sameBits(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace test
}  // namespace quarrow
