#pragma once

// Numbers as users type them on a command line: a decimal ("0.5", "1e-3") or a fraction
// of two decimals ("1/255"). Header-only, shared by the command-line tools.

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace quarrow {
namespace tools {

// The value of text, or false when text is not wholly one finite number or fraction
// (nothing before or after it, a non-zero finite divisor, a finite result).
inline bool parseNumberOrFraction(const std::string& text, double& value) {
    auto decimal = [](const std::string& part, double& out) {
        if (part.empty() || std::isspace(static_cast<unsigned char>(part.front())) != 0) {
            return false;
        }
        char* end = nullptr;
        errno = 0;
        out = std::strtod(part.c_str(), &end);
        return end == part.c_str() + part.size() && errno != ERANGE && std::isfinite(out);
    };
    const size_t slash = text.find('/');
    if (slash == std::string::npos) {
        return decimal(text, value);
    }
    double numerator = 0.0;
    double denominator = 0.0;
    if (!decimal(text.substr(0, slash), numerator) ||
        !decimal(text.substr(slash + 1), denominator) || denominator == 0.0) {
        return false;
    }
    value = numerator / denominator;
    return std::isfinite(value);
}

}  // namespace tools
}  // namespace quarrow
