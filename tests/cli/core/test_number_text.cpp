// Numbers typed on a command line: decimals and fractions ("--scale 1/255").

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "../../../tools/common/number_text.h"

namespace {

TEST(NumberText, DecimalsAndFractionsAndWhatIsRefused) {
    using quarrow::tools::parseNumberOrFraction;
    const struct {
        const char* text;
        bool ok;
        double value;
    } cases[] = {
        {"0.5", true, 0.5},
        {"1e-3", true, 1e-3},
        {"-2", true, -2.0},
        {"1/255", true, 1.0 / 255.0},
        {"0.5/2", true, 0.25},
        {"3/-4", true, -0.75},
        {"", false, 0},
        {"1/", false, 0},
        {"/2", false, 0},
        {"1/0", false, 0},
        {"1/2/3", false, 0},
        {"nan", false, 0},
        {"inf", false, 0},
        {"1e400", false, 0},
        {"1e308/1e-308", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"1/ 2", false, 0},
        {"0x10", true, 16.0},  // strtod's hexadecimal floats pass; harmless
        {"abc", false, 0},
    };
    for (const auto& c : cases) {
        double v = -99.0;
        EXPECT_EQ(parseNumberOrFraction(c.text, v), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

}  // namespace
