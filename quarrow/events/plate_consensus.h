#pragma once

// The plate of a vehicle over all its reads: a character vote weighted by how sure the
// reader was of each read (its least sure character), kept as running tallies so that a
// vehicle watched for hours holds no more than a few hundred entries.

#include <string>
#include <vector>

#include <quarrow/export.h>

namespace quarrow {

// A text that lost the vote, with the weight of the reads that gave exactly it.
struct PlateCandidateSupport {
    std::string text;
    double support = 0.0;  // share of the summed weight of all reads, 0 to 1
    int reads = 0;
};

struct ConsensusPlate {
    std::string text;  // UTF-8; empty when nothing was read
    std::string color;
    // The weakest position's share: the least, over the characters of text, of the weight
    // that voted for that character over the weight of the reads of text's length.
    double support = 0.0;
    int reads = 0;  // reads that took part
    // Other texts read, most weight first (at most PlateVote's maxCandidates).
    std::vector<PlateCandidateSupport> candidates;
};

class QUARROW_EXPORT PlateVote {
  public:
    // maxCandidates: other texts reported; at most 64 distinct texts are tallied (the
    // lightest is dropped to make room, so a text read once among noise may go).
    explicit PlateVote(size_t maxCandidates = 3);

    // One read: its text (UTF-8, empty is ignored), colour, and the score of each of its
    // characters. Its weight is the lowest character score (1 when none is given, 0 for a
    // score that is not a finite number above 0).
    void add(const std::string& text, const std::string& color,
             const std::vector<float>& charScores);
    ConsensusPlate result() const;
    bool empty() const { return m_reads == 0; }

  private:
    struct Tally {
        std::string key;
        double weight = 0.0;
        int count = 0;
    };
    struct Length {
        size_t chars = 0;
        double weight = 0.0;
        int count = 0;
        std::vector<std::vector<Tally>> positions;
    };
    static void addTo(std::vector<Tally>& tallies, const std::string& key, double weight);
    size_t m_maxCandidates;
    int m_reads = 0;
    double m_total = 0.0;
    std::vector<Length> m_lengths;
    std::vector<Tally> m_texts;
    std::vector<Tally> m_colors;
};

}  // namespace quarrow
