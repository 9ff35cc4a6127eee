#pragma once

// Usage errors in the user's words: what the parser found wrong, rephrased with the
// nearest option for a typo and ranges in words.

#include <string>
#include <vector>

namespace quarrow {
namespace cli {

// Of the names, the one nearest to word by edit distance, if it is near enough to be a
// typo of it (at most a third of its length, and at least one edit allowed); else "".
std::string nearestName(const std::string& word, const std::vector<std::string>& names);

// The message for a parse error of the parser, given its text and the options of the
// task ("--score", "-o", ...): an unexpected "--scroe" becomes "unknown option '--scroe'
// (did you mean --score?)", "Value 0 not in range 1 to 256" becomes "'0' is not accepted:
// give a number from 1 to 256"; other texts are kept.
std::string usageMessage(const std::string& parserText, const std::vector<std::string>& options);

}  // namespace cli
}  // namespace quarrow
