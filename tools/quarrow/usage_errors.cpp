/*
 * Rewords the command-line parser's error texts for the user. usageMessage matches the text
 * against three known patterns in turn and returns it unchanged if none fits. For unknown options
 * it asks nearestName for a suggestion, which ranks the names by editDistance.
 */
#include "usage_errors.h"

#include <algorithm>
#include <regex>
#include <sstream>

namespace quarrow {
namespace cli {

namespace {

// Levenshtein distance with a single row: row[j] is the cost of turning the first i characters of
// a into the first j of b.
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Keeps the old row[j] before it is overwritten, as the next column needs it as its
            // diagonal.
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// "--scroe=3" -> "--scroe"
std::string optionWord(const std::string& arg) {
    return arg.substr(0, arg.find('='));
}

}  // namespace

std::string nearestName(const std::string& word, const std::vector<std::string>& names) {
    std::string best;
    size_t bestDistance = 0;
    for (const std::string& name : names) {
        const size_t d = editDistance(word, name);
        // The strict comparison lets the earlier name win a tie.
        if (best.empty() || d < bestDistance) {
            best = name;
            bestDistance = d;
        }
    }
    // "--scroe" has 7 characters, so 2 edits are allowed; "--score" is exactly 2 away and is
    // suggested.
    const size_t allowed = std::max<size_t>(1, word.size() / 3);
    return !best.empty() && bestDistance <= allowed ? best : std::string();
}

std::string usageMessage(const std::string& parserText, const std::vector<std::string>& options) {
    static const std::regex extras("^The following arguments? (?:was|were) not expected: (.*)$");
    static const std::regex range("^(-[^:]*): Value (.*) not in range (.*) to (.*)$");
    static const std::regex conversion("^Could not convert: (-\\S+) = (.*)$");
    std::smatch m;
    if (std::regex_match(parserText, m, extras)) {
        std::istringstream words(m[1].str());
        std::string word, text;
        while (words >> word) {
            std::string part;
            // A lone "-" counts as an argument, not an option. Words are split at whitespace, so
            // an argument containing spaces is reported in pieces.
            if (word.size() > 1 && word[0] == '-') {
                const std::string name = optionWord(word);
                part = "unknown option '" + name + "'";
                const std::string near = nearestName(name, options);
                if (!near.empty()) {
                    part += " (did you mean " + near + "?)";
                }
            } else {
                part = "unexpected argument '" + word + "'";
            }
            text += (text.empty() ? "" : "; ") + part;
        }
        return text;
    }
    if (std::regex_match(parserText, m, range)) {
        return m[1].str() + ": '" + m[2].str() + "' is not accepted: give a number from " +
               m[3].str() + " to " + m[4].str();
    }
    if (std::regex_match(parserText, m, conversion)) {
        return m[1].str() + ": '" + m[2].str() + "' is not accepted: give a number";
    }
    return parserText;
}

}  // namespace cli
}  // namespace quarrow
