#include <quarrow/events/plate_consensus.h>

#include <algorithm>
#include <cmath>

#include <quarrow/track/vehicle_tracker.h>

namespace quarrow {

namespace {

constexpr size_t kMaxTexts = 64;

// The heaviest tally; ties go to the one seen first.
template <typename T>
const T* heaviest(const std::vector<T>& tallies) {
    const T* best = nullptr;
    for (const T& t : tallies) {
        if (best == nullptr || t.weight > best->weight) {
            best = &t;
        }
    }
    return best;
}

}  // namespace

PlateVote::PlateVote(size_t maxCandidates) : m_maxCandidates(maxCandidates) {}

void PlateVote::addTo(std::vector<Tally>& tallies, const std::string& key, double weight) {
    for (Tally& t : tallies) {
        if (t.key == key) {
            t.weight += weight;
            ++t.count;
            return;
        }
    }
    tallies.push_back({key, weight, 1});
}

void PlateVote::add(const std::string& text, const std::string& color,
                    const std::vector<float>& charScores) {
    if (text.empty()) {
        return;
    }
    double weight = 1.0;
    if (!charScores.empty()) {
        weight = *std::min_element(charScores.begin(), charScores.end());
        weight = std::isfinite(weight) && weight > 0 ? std::min(weight, 1.0) : 0.0;
    }
    const std::vector<std::string> chars = splitUtf8(text);
    ++m_reads;
    m_total += weight;
    auto length = std::find_if(m_lengths.begin(), m_lengths.end(),
                               [&](const Length& l) { return l.chars == chars.size(); });
    if (length == m_lengths.end()) {
        m_lengths.push_back({chars.size(), 0.0, 0, std::vector<std::vector<Tally>>(chars.size())});
        length = m_lengths.end() - 1;
    }
    length->weight += weight;
    ++length->count;
    for (size_t i = 0; i < chars.size(); ++i) {
        addTo(length->positions[i], chars[i], weight);
    }
    if (!color.empty()) {
        addTo(m_colors, color, weight);
    }
    addTo(m_texts, text, weight);
    if (m_texts.size() > kMaxTexts) {
        const auto lightest =
            std::min_element(m_texts.begin(), m_texts.end() - 1,
                             [](const Tally& a, const Tally& b) { return a.weight < b.weight; });
        m_texts.erase(lightest);
    }
}

ConsensusPlate PlateVote::result() const {
    ConsensusPlate p;
    p.reads = m_reads;
    const Length* length = nullptr;
    for (const Length& l : m_lengths) {
        // Most weight, then most reads, then the first seen.
        if (length == nullptr || l.weight > length->weight ||
            (l.weight == length->weight && l.count > length->count)) {
            length = &l;
        }
    }
    if (length == nullptr) {
        return p;
    }
    p.support = length->chars > 0 ? 1.0 : 0.0;
    for (const std::vector<Tally>& position : length->positions) {
        const Tally* best = heaviest(position);
        p.text += best->key;
        const double share = length->weight > 0 ? best->weight / length->weight : 0.0;
        p.support = std::min(p.support, share);
    }
    if (const Tally* c = heaviest(m_colors)) {
        p.color = c->key;
    }
    std::vector<const Tally*> others;
    for (const Tally& t : m_texts) {
        if (t.key != p.text) {
            others.push_back(&t);
        }
    }
    std::stable_sort(others.begin(), others.end(),
                     [](const Tally* a, const Tally* b) { return a->weight > b->weight; });
    for (size_t i = 0; i < others.size() && i < m_maxCandidates; ++i) {
        p.candidates.push_back(
            {others[i]->key, m_total > 0 ? others[i]->weight / m_total : 0.0, others[i]->count});
    }
    return p;
}

}  // namespace quarrow
