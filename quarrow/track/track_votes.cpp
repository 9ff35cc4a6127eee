#include <algorithm>

#include <quarrow/track/vehicle_tracker.h>

namespace quarrow {

namespace {

// Candidates in the order first seen, so that ties go to the earliest.
struct Tally {
    std::vector<std::string> keys;
    std::vector<int> counts;
    void add(const std::string& key) {
        const auto it = std::find(keys.begin(), keys.end(), key);
        if (it == keys.end()) {
            keys.push_back(key);
            counts.push_back(1);
        } else {
            ++counts[static_cast<size_t>(it - keys.begin())];
        }
    }
    // Index of the first candidate with the most counts; -1 when empty.
    int winner() const {
        int best = -1;
        for (size_t i = 0; i < counts.size(); ++i) {
            if (best < 0 || counts[i] > counts[static_cast<size_t>(best)]) {
                best = static_cast<int>(i);
            }
        }
        return best;
    }
};

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not a valid one.
size_t sequenceLength(const std::string& s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    if (b < 0x80) {
        return 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
    } else {
        return 0;
    }
    if (i + n > s.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return n;
}

}  // namespace

std::vector<std::string> splitUtf8(const std::string& text) {
    std::vector<std::string> chars;
    size_t i = 0;
    while (i < text.size()) {
        const size_t n = std::max<size_t>(1, sequenceLength(text, i));
        chars.push_back(text.substr(i, n));
        i += n;
    }
    return chars;
}

TrackPlate votePlate(const std::vector<std::string>& texts,
                     const std::vector<std::string>& colors) {
    TrackPlate result;
    std::vector<std::vector<std::string>> reads;
    Tally lengths;
    Tally colorTally;
    for (size_t r = 0; r < texts.size(); ++r) {
        if (texts[r].empty()) {
            continue;
        }
        reads.push_back(splitUtf8(texts[r]));
        lengths.add(std::to_string(reads.back().size()));
        if (r < colors.size() && !colors[r].empty()) {
            colorTally.add(colors[r]);
        }
    }
    result.reads = static_cast<int>(reads.size());
    if (reads.empty()) {
        return result;
    }
    const size_t length = std::stoul(lengths.keys[static_cast<size_t>(lengths.winner())]);
    int support = static_cast<int>(reads.size());
    for (size_t pos = 0; pos < length; ++pos) {
        Tally at;
        for (const auto& chars : reads) {
            if (chars.size() == length) {
                at.add(chars[pos]);
            }
        }
        const auto w = static_cast<size_t>(at.winner());
        result.text += at.keys[w];
        support = std::min(support, at.counts[w]);
    }
    result.support = support;
    if (colorTally.winner() >= 0) {
        result.color = colorTally.keys[static_cast<size_t>(colorTally.winner())];
    }
    return result;
}

}  // namespace quarrow
