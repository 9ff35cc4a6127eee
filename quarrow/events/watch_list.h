#pragma once

// Known plates to look out for: exact texts or patterns, matched against what the reader
// made of a plate by an edit distance that counts the characters a reader confuses (5 and
// S, 0 D Q and O, 1 and I, 8 and B, 2 and Z) as half a mistake.

#include <string>
#include <vector>

#include <quarrow/export.h>

namespace quarrow {

struct WatchEntry {
    // UTF-8; '?' stands for any one character and '*' for any run of them (none too).
    // Latin letters match in either case.
    std::string plate;
    std::string list;  // the name of the list it came from
    std::string note;  // free text given with the plate
    // The largest distance that still matches: 0 exact, 0.5 one confusable character,
    // 1 one character wrong, missing or extra.
    double maxDistance = 0.5;
};

struct WatchMatch {
    WatchEntry entry;
    std::string text;  // the read that matched
    double distance = 0.0;
};

// Edit distance of a read from a plate or pattern: inserting or deleting a character
// costs 1, replacing it 1, or 0.5 between confusable characters.
QUARROW_EXPORT double plateDistance(const std::string& read, const std::string& pattern);

class QUARROW_EXPORT WatchList {
  public:
    // Longest plate or pattern, in characters, and most entries.
    static constexpr size_t kMaxPlateChars = 32;
    static constexpr size_t kMaxEntries = 1000000;

    // Throws std::invalid_argument, naming the plate, when it is empty, longer than
    // kMaxPlateChars, or its maxDistance is not a number from 0 to 8; or when the list is
    // full.
    void add(const WatchEntry& entry);
    size_t size() const { return m_entries.size(); }

    // The entry nearest to any of texts within its maxDistance (the first such entry on a
    // tie, then the first text); false when none is.
    bool match(const std::vector<std::string>& texts, WatchMatch& best) const;

  private:
    std::vector<WatchEntry> m_entries;
};

}  // namespace quarrow
