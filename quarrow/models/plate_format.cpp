/*
 * Decides whether a plate text fits one of the accepted formats. The bytes are decoded first, so
 * that later positions and lengths count characters and not bytes; the leading characters, the
 * length and the last character then pick the format. The 使 and WJ series are settled before the
 * region check, since neither begins with a region character.
 */
#include <quarrow/models/plate_format.h>

#include <cstddef>
#include <string>

namespace quarrow {

namespace {

// The code points of a UTF-8 text; false for anything but well-formed, shortest-form UTF-8.
bool decodeUtf8(const std::string& text, std::u32string& out) {
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t k = 0; k < n;) {
        const unsigned char c = p[k];
        size_t len = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            len = 1;
            cp = c;
        } else if (c >= 0xC2 && c < 0xE0) {
            // Lead bytes 0xC0 and 0xC1 could only spell values below 0x80, so two-byte forms start
            // at 0xC2.
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c < 0xF0) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c < 0xF5) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // k is below n here, so the subtraction cannot wrap, and the loop below stays inside the
        // text.
        if (n - k < len) {
            return false;
        }
        for (size_t m = 1; m < len; ++m) {
            if ((p[k + m] & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: 京 is E4 BA AC, giving 0x4, then 0x13A, then
            // 0x4EAC.
            cp = (cp << 6) | (p[k + m] & 0x3F);
        }
        // Rejects values that a shorter form could hold, those past 0x10FFFF, and surrogates; E0
        // 80 80, for one, decodes to 0.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        out.push_back(cp);
        k += len;
    }
    return true;
}

bool isRegion(char32_t c) {
    static const std::u32string kRegions =
        U"京津沪渝冀豫云辽黑湘皖鲁新苏浙赣鄂桂甘晋蒙陕吉闽贵粤青藏川宁琼";
    return kRegions.find(c) != std::u32string::npos;
}

bool isDigit(char32_t c) {
    return c >= U'0' && c <= U'9';
}

bool isOffice(char32_t c) {
    return c >= U'A' && c <= U'Z' && c != U'I';
}

bool isSerial(char32_t c) {
    return isDigit(c) || (c >= U'A' && c <= U'Z' && c != U'I' && c != U'O');
}

// Whether t[begin, end) are serial characters with at most maxLetters letters.
bool serial(const std::u32string& t, size_t begin, size_t end, int maxLetters) {
    int letters = 0;
    for (size_t k = begin; k < end; ++k) {
        if (!isSerial(t[k])) {
            return false;
        }
        // Anything that is not a digit is a letter here, as the test above has passed.
        letters += !isDigit(t[k]);
    }
    return letters <= maxLetters;
}

bool in(char32_t c, const char32_t* set) {
    return std::u32string(set).find(c) != std::u32string::npos;
}

bool colourIs(const std::string& color, const char* a, const char* b = nullptr) {
    return color.empty() || color == a || (b != nullptr && color == b);
}

}  // namespace

bool isValidPlate(const std::string& text, const std::string& color) {
    std::u32string t;
    if (!decodeUtf8(text, t) || t.empty()) {
        return false;
    }
    const size_t n = t.size();

    if (t[0] == U'使') {
        for (size_t k = 1; k < n; ++k) {
            if (!isDigit(t[k])) {
                return false;
            }
        }
        return n == 7;
    }
    if (n >= 2 && t[0] == U'W' && t[1] == U'J') {
        if (!colourIs(color, "white")) {
            return false;
        }
        // With the region the serial starts at 3, without it at 2; eight characters lacking a
        // region fail the length test below.
        if (n == 8 && isRegion(t[2])) {
            return serial(t, 3, 8, 1);
        }
        return n == 7 && serial(t, 2, 7, 1);
    }
    if (n < 7 || !isRegion(t[0]) || !isOffice(t[1])) {
        return false;
    }
    // A text such as 京A1234学 fails this serial test because of its last character and goes on to
    // the suffix formats.
    if (n == 7 && serial(t, 2, 7, 2)) {
        return colourIs(color, "blue", "yellow");
    }
    if (n == 8) {
        // The marker letter is not counted against the limit: 京ADF1234 passes as small, with D as
        // marker and F as the one letter.
        const bool small = in(t[2], U"DABCEFGHJK") && serial(t, 3, 8, 1);
        const bool large = in(t[7], U"DF") && serial(t, 2, 7, 1);
        return colourIs(color, "green") && (small || large);
    }
    // Longer texts stop here, so t[6] below is the last character.
    if (n != 7 || !serial(t, 2, 6, 1)) {
        return false;
    }
    switch (t[6]) {
        case U'学':
        case U'挂':
            return colourIs(color, "yellow");
        case U'警':
        case U'防':
            return colourIs(color, "white");
        case U'领':
            return true;
        case U'港':
        case U'澳':
            return t[0] == U'粤' && t[1] == U'Z';
        default:
            return false;
    }
}

}  // namespace quarrow
