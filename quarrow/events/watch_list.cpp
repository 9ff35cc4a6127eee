/*
 * Scores plate reads against a list of known plates or patterns and picks the nearest entry. Both
 * texts are split into UTF-8 characters with a to z folded to upper case, then compared by a
 * two-row edit distance, once for each pairing of entry and non-empty text. Entries are checked
 * when added, which bounds the pattern side of that work.
 */
#include <quarrow/events/watch_list.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <quarrow/track/vehicle_tracker.h>

namespace quarrow {

namespace {

std::vector<std::string> charsOf(const std::string& text) {
    std::vector<std::string> chars = splitUtf8(text);
    for (std::string& c : chars) {
        if (c.size() == 1 && c[0] >= 'a' && c[0] <= 'z') {
            c[0] = static_cast<char>(c[0] - 'a' + 'A');
        }
    }
    return chars;
}

// The group of characters a reader mixes up, or 0.
int confusionGroup(const std::string& c) {
    // A character of several bytes belongs to no group, so replacing it costs a full 1.
    if (c.size() != 1) {
        return 0;
    }
    switch (c[0]) {
        case '0':
        case 'D':
        case 'Q':
        case 'O':
            return 1;
        case '1':
        case 'I':
            return 2;
        case '5':
        case 'S':
            return 3;
        case '8':
        case 'B':
            return 4;
        case '2':
        case 'Z':
            return 5;
        default:
            return 0;
    }
}

double substitution(const std::string& a, const std::string& b) {
    // Only a '?' in the pattern is free; a '?' in the read is an ordinary character.
    if (a == b || b == "?") {
        return 0.0;
    }
    const int g = confusionGroup(a);
    // Group 0 must not match itself, or unrelated characters would cost half: 5 against S gives
    // 0.5, A against C gives 1.
    return g != 0 && g == confusionGroup(b) ? 0.5 : 1.0;
}

}  // namespace

double plateDistance(const std::string& read, const std::string& pattern) {
    const std::vector<std::string> r = charsOf(read), p = charsOf(pattern);
    // d[i][j]: the first i characters of the read against the first j of the pattern.
    std::vector<double> prev(p.size() + 1), cur(p.size() + 1);
    prev[0] = 0.0;
    for (size_t j = 1; j <= p.size(); ++j) {
        // A '*' may stand for nothing, so it adds no cost even before the read begins: for "A*"
        // this row is 0, 1, 1.
        prev[j] = p[j - 1] == "*" ? prev[j - 1] : prev[j - 1] + 1.0;
    }
    for (size_t i = 1; i <= r.size(); ++i) {
        cur[0] = static_cast<double>(i);
        for (size_t j = 1; j <= p.size(); ++j) {
            if (p[j - 1] == "*") {
                // The run stops here, or takes one more character of the read.
                cur[j] = std::min(cur[j - 1], prev[j]);
            } else {
                cur[j] = std::min({prev[j - 1] + substitution(r[i - 1], p[j - 1]), prev[j] + 1.0,
                                   cur[j - 1] + 1.0});
            }
        }
        // The finished row becomes the previous one, so the result is in prev, also for an empty
        // read.
        prev.swap(cur);
    }
    return prev[p.size()];
}

void WatchList::add(const WatchEntry& entry) {
    const size_t chars = splitUtf8(entry.plate).size();
    if (chars == 0 || chars > kMaxPlateChars) {
        throw std::invalid_argument("watch-list plate '" + entry.plate.substr(0, 64) +
                                    "': give 1 to " + std::to_string(kMaxPlateChars) +
                                    " characters");
    }
    // Written as a negated range so that NaN, which fails both comparisons, is rejected too.
    if (!(entry.maxDistance >= 0 && entry.maxDistance <= 8)) {
        throw std::invalid_argument("watch-list plate '" + entry.plate +
                                    "': maxDistance must be a number from 0 to 8");
    }
    if (m_entries.size() >= kMaxEntries) {
        throw std::invalid_argument("watch list: more than " + std::to_string(kMaxEntries) +
                                    " plates");
    }
    m_entries.push_back(entry);
}

bool WatchList::match(const std::vector<std::string>& texts, WatchMatch& best) const {
    bool found = false;
    for (const WatchEntry& e : m_entries) {
        for (const std::string& t : texts) {
            if (t.empty()) {
                continue;
            }
            const double d = plateDistance(t, e.plate);
            // Until something is found, the distance the caller left in best is not consulted.
            if (d <= e.maxDistance && (!found || d < best.distance)) {
                best.entry = e;
                best.text = t;
                best.distance = d;
                found = true;
            }
        }
    }
    return found;
}

}  // namespace quarrow
