#include <quarrow/models/plate_format.h>

#include <gtest/gtest.h>

namespace quarrow {
namespace {

struct FormatCase {
    const char* text;
    const char* color;
    bool valid;
    const char* why;
};

// Real plate formats (numbers made up) and near misses: one character, one place or one
// colour away from a valid plate.
const FormatCase kCases[] = {
    {"京A12345", "blue", true, "ordinary"},
    {"京A12345", "yellow", true, "ordinary, large vehicle"},
    {"京A12345", "", true, "colour not checked"},
    {"京A12345", "green", false, "green plates have six serial characters"},
    {"京A12345", "white", false, "white ordinary plate"},
    {"粤BD12F4", "blue", true, "letters anywhere in the serial"},
    {"沪OA1234", "blue", true, "O as the office letter (police series)"},
    {"京AB2C34", "blue", true, "two letters in the serial"},
    {"京AB2C3D", "blue", false, "three letters in the serial"},
    {"黑TZHAMR", "blue", false, "five letters in the serial"},
    {"沪A1O234", "blue", false, "O in the serial"},
    {"沪I12345", "blue", false, "I as the office letter"},
    {"沪A1I234", "blue", false, "I in the serial"},
    {"沪a12345", "blue", false, "lower-case letter"},
    {"京112345", "blue", false, "digit as the office letter"},
    {"A123456", "blue", false, "no region"},
    {"京A1234", "blue", false, "serial one short"},
    {"京A123456", "blue", false, "serial one long, not green"},
    {"54321A京", "blue", false, "mirrored ordinary plate"},
    {"台A12345", "blue", false, "not a mainland region"},
    {"京A12345 ", "blue", false, "trailing space"},
    {"", "", false, "empty"},
    {"京", "", false, "region only"},
    // new energy
    {"京AD12345", "green", true, "small, electric"},
    {"京AF1A234", "green", true, "small, other new energy"},
    {"京AK12345", "green", true, "small, later series letter"},
    {"粤B12345D", "green", true, "large, electric"},
    {"粤B12345F", "green", true, "large, other new energy"},
    {"京AD12345", "", true, "colour not checked"},
    {"京AD12345", "blue", false, "new energy in blue"},
    {"京A123456", "green", false, "neither first nor last is an energy letter"},
    {"京AL12345", "green", false, "L is no energy letter"},
    {"粤B12345K", "green", false, "large plates end in D or F only"},
    {"京AD1234", "green", false, "green with five serial characters"},
    {"京AD123456", "green", false, "one long"},
    {"京AD1A2B3", "green", false, "two letters after the energy letter"},
    {"粤BA1234D", "green", true, "large, one letter before the energy letter"},
    {"冀ZABE0QD", "green", false, "large, four letters"},
    // special final characters
    {"豫A1234学", "yellow", true, "driving school"},
    {"豫A1234学", "blue", false, "driving school in blue"},
    {"津A01F9挂", "yellow", true, "trailer"},
    {"津A01F9挂", "white", false, "trailer in white"},
    {"川A1234警", "white", true, "police"},
    {"川A1234警", "blue", false, "police in blue"},
    {"川A12345警", "white", false, "police one long"},
    {"川A警1234", "white", false, "mark not at the end"},
    {"甘GP10A挂", "yellow", false, "two letters before a mark"},
    {"川A1234防", "white", true, "fourth mark"},
    {"沪A1234领", "blue", true, "consulate: black, any colour"},
    {"粤Z1234港", "", true, "Hong Kong"},
    {"粤Z1234澳", "yellow", true, "Macao"},
    {"粤A1234港", "", false, "Hong Kong needs 粤Z"},
    {"京Z1234港", "", false, "Hong Kong needs 粤"},
    {"使123456", "", true, "embassy"},
    {"使12345", "", false, "embassy one short"},
    {"使12A456", "", false, "embassy with a letter"},
    {"京A1234使", "", false, "embassy mark at the end"},
    // armed police
    {"WJ豫78264", "white", true, "armed police"},
    {"WJ京1234X", "white", true, "armed police, branch letter"},
    {"WJ01234", "white", true, "armed police headquarters"},
    {"WJ豫78264", "", true, "colour not checked"},
    {"WJ豫78264", "blue", false, "armed police in blue"},
    {"WJ豫7826", "white", false, "one short"},
    {"WJ豫782645", "white", false, "one long"},
    {"WJ0123", "white", false, "headquarters one short"},
    {"WJ豫7826O", "white", false, "O in the serial"},
    {"WJ京12A4X", "white", false, "two letters"},
    {"W豫78264", "white", false, "W without J"},
    // bytes that are no UTF-8 plate
    {"\xe4\xba", "", false, "truncated region character"},
    {"\xc0\xaf"
     "A12345",
     "", false, "overlong encoding"},
    {"\xed\xa0\x80"
     "A12345",
     "", false, "surrogate"},
    // The last digit 5 (U+0035) spelled in three and in four bytes.
    {"京A1234\xe0\x80\xb5", "", false, "overlong three-byte digit"},
    {"京A1234\xf0\x80\x80\xb5", "", false, "overlong four-byte digit"},
};

TEST(PlateFormat, TableOfFormatsAndNearMisses) {
    for (const FormatCase& c : kCases) {
        SCOPED_TRACE(std::string(c.why) + ": " + c.text + " " + c.color);
        EXPECT_EQ(isValidPlate(c.text, c.color), c.valid);
    }
}

TEST(PlateFormat, EveryRegionStartsAnOrdinaryPlate) {
    const char* const regions[] = {"京", "津", "沪", "渝", "冀", "豫", "云", "辽", "黑", "湘", "皖",
                                   "鲁", "新", "苏", "浙", "赣", "鄂", "桂", "甘", "晋", "蒙", "陕",
                                   "吉", "闽", "贵", "粤", "青", "藏", "川", "宁", "琼"};
    for (const char* r : regions) {
        EXPECT_TRUE(isValidPlate(std::string(r) + "A12345", "blue")) << r;
        EXPECT_FALSE(isValidPlate(std::string("12345A") + r, "blue")) << r;
    }
    EXPECT_FALSE(isValidPlate("学A12345", "blue"));
    EXPECT_FALSE(isValidPlate("港A12345", "blue"));
}

}  // namespace
}  // namespace quarrow
