// Numbers in the JSON Lines: every float is written as std::to_chars writes the float
// itself (its shortest form), whole numbers and integers exactly, NaN as null.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_records.h"

namespace {

using quarrow::cli::dumpLine;
using quarrow::cli::featureToJson;
using quarrow::cli::json;

std::string shortest(float f) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof(buf), f);
    std::string s(buf, res.ptr);
    if (s.find_first_of(".e") == std::string::npos) {
        s += ".0";
    }
    return s;
}

// The numbers of a line, as written, in order (the lines here hold no strings with digits).
std::vector<std::string> numberTokens(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        if (std::strchr("-0123456789", line[i]) != nullptr) {
            const size_t end = line.find_first_of(",]}", i);
            out.push_back(line.substr(i, end - i));
            i = end;
        } else {
            ++i;
        }
    }
    return out;
}

TEST(JsonNumbers, EveryFloatIsWrittenInTheFloatsShortestForm) {
    // Values the JSON library's double printer writes longer than the float needs, whole
    // numbers, extremes of the float range and random bit patterns.
    std::vector<float> values = {0.25811365f,
                                 0.9f,
                                 0.1f,
                                 1.0f / 3.0f,
                                 3.0f,
                                 -0.0f,
                                 0.0f,
                                 1e20f,
                                 -7.5e-30f,
                                 std::numeric_limits<float>::max(),
                                 std::numeric_limits<float>::min(),
                                 std::numeric_limits<float>::denorm_min()};
    std::mt19937 rng(11);
    while (values.size() < 5000) {
        const uint32_t bits = rng();
        float f;
        std::memcpy(&f, &bits, sizeof(f));
        if (std::isfinite(f)) {
            values.push_back(f);
        }
    }
    const std::string text = dumpLine(featureToJson(values));
    const std::vector<std::string> tokens = numberTokens(text);
    ASSERT_EQ(tokens.size(), values.size());
    size_t wrong = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        if (tokens[i] != shortest(values[i])) {
            if (++wrong <= 5) {
                ADD_FAILURE() << tokens[i] << " for " << shortest(values[i]);
            }
        }
        // And it reads back as the same float.
        EXPECT_EQ(std::strtof(tokens[i].c_str(), nullptr), values[i]) << tokens[i];
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(tokens[0], "0.25811365");
    EXPECT_EQ(tokens[4], "3.0");
}

TEST(JsonNumbers, IntegersDoublesAndNonFiniteValues) {
    json j;
    j["int"] = -2147483647 - 1;
    j["big"] = std::numeric_limits<uint64_t>::max();
    j["distance"] = 1.414214;  // a double that is no float's shortest form
    j["nan"] = quarrow::cli::tidy(std::numeric_limits<float>::quiet_NaN());
    j["inf"] = -std::numeric_limits<double>::infinity();
    j["flag"] = true;
    j["text"] = "\xE4\xBA\xAC\"A\x01";
    EXPECT_EQ(dumpLine(j),
              "{\"int\":-2147483648,\"big\":18446744073709551615,\"distance\":1.414214,"
              "\"nan\":null,\"inf\":null,\"flag\":true,\"text\":\"\xE4\xBA\xAC\\\"A\\u0001\"}");
    // Invalid UTF-8 is replaced, not thrown on.
    EXPECT_EQ(dumpLine(json("a\xFF")), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
