#include <quarrow/util/algorithm_util.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <quarrow/util/detail/box_math.h>

namespace quarrow {

using detail::iouOf;

// The exchange sort used for all orders here: for i < j, swap elements i and j when j beats i.
// Its tie order has a closed form (checked against the literal loop on random tied input, and
// held to it by the tests): the values come out best first, and the elements of one value v
// come out in the order a queue reaches when it is fed the elements that beat or equal v, in
// input order: an element equal to v joins at the back, an element beating v moves the front
// to the back when the queue is not empty. The fast path computes that queue for every value
// in O(n log n) with two Fenwick trees. NaN breaks the closed form (it neither beats nor is
// beaten), so input holding a NaN goes through the literal loop.

namespace {

// Scratch buffers of the ordering functions, kept per thread between calls: a fresh set of
// vectors per call costs more than the sorting itself at the sizes a frame gives.
struct OrderScratch {
    std::vector<uint64_t> packed, radixTmp;
    std::vector<uint32_t> keys, order, runStart, rank, before, insertAt, placed, tree;
    std::vector<float> values;
};

OrderScratch& orderScratch() {
    thread_local OrderScratch scratch;
    return scratch;
}

// Fenwick tree of counts over positions 0..n-1, padded to a power of two so that the rank
// search needs no bounds test. Its nodes live in a buffer the caller owns.
class Fenwick {
  public:
    Fenwick(size_t n, std::vector<uint32_t>& tree) : m_n(n), m_tree(tree) {
        size_t size = 1;
        while (size < n + 1) {
            size *= 2;
        }
        m_tree.assign(size, 0);
    }

    // Positions 0..n-1 hold 1 (padding positions hold 0).
    void fillOnes() {
        for (size_t i = 1; i < m_tree.size(); ++i) {
            size_t low = i - (i & (~i + 1));  // the node covers (low, i]
            m_tree[i] = static_cast<uint32_t>(low < m_n ? std::min(i, m_n) - low : 0);
        }
    }
    void add(size_t pos, uint32_t delta) {
        for (size_t i = pos + 1; i < m_tree.size(); i += i & (~i + 1)) {
            m_tree[i] += delta;
        }
    }
    // Sum over positions < pos.
    uint32_t prefix(size_t pos) const {
        uint32_t sum = 0;
        for (size_t i = pos; i > 0; i -= i & (~i + 1)) {
            sum += m_tree[i];
        }
        return sum;
    }
    // The position holding the (rank + 1)-th count; rank < total.
    size_t findRank(uint32_t rank) const {
        size_t pos = 0;
        for (size_t step = m_tree.size() / 2; step > 0; step /= 2) {
            // Branch-free: the direction is data dependent and unpredictable.
            uint32_t v = m_tree[pos + step];
            uint32_t mask = 0u - static_cast<uint32_t>(v <= rank);
            pos += step & mask;
            rank -= v & mask;
        }
        return pos;
    }

  private:
    size_t m_n;
    std::vector<uint32_t>& m_tree;
};

// Unsigned keys whose ascending order is the float / double order; -0 and +0 map together.
template <typename Key, typename Real>
Key orderedKeyOf(Real v) {
    static_assert(sizeof(Key) == sizeof(Real), "a key holds the bits of one value");
    if (v == Real(0)) {
        v = Real(0);
    }
    Key b;
    std::memcpy(&b, &v, sizeof(b));
    const Key sign = Key(1) << (8 * sizeof(Key) - 1);
    return (b & sign) ? Key(~b) : Key(b | sign);
}

uint32_t orderedKey(float v) {
    return orderedKeyOf<uint32_t>(v);
}

uint64_t orderedKey(double v) {
    return orderedKeyOf<uint64_t>(v);
}

// Longest run placed by direct insertion (quadratic moves) rather than through a tree.
const uint32_t kDirectInsertMax = 1024;

// order lists the positions sorted by key (best first), equal keys in ascending position;
// startsRun(k) tells whether order[k] holds another key than order[k - 1] (k >= 1).
// Rearranges every run of equal keys into the exchange sort's order.
template <class StartsRun>
void exchangeTieOrder(std::vector<uint32_t>& order, StartsRun startsRun, OrderScratch& s) {
    size_t n = order.size();
    std::vector<uint32_t>& runStart = s.runStart;
    runStart.clear();
    runStart.push_back(0);
    for (size_t k = 1; k < n; ++k) {
        if (startsRun(k)) {
            runStart.push_back(static_cast<uint32_t>(k));
        }
    }
    if (runStart.size() == n) {
        return;  // no tie
    }
    // rank[p]: index of the run of equal keys holding position p (0 = best).
    std::vector<uint32_t>& rank = s.rank;
    rank.resize(n);
    runStart.push_back(static_cast<uint32_t>(n));
    for (size_t r = 0; r + 1 < runStart.size(); ++r) {
        for (uint32_t k = runStart[r]; k < runStart[r + 1]; ++k) {
            rank[order[k]] = static_cast<uint32_t>(r);
        }
    }

    // before[p]: how many elements at positions < p beat the element at p.
    std::vector<uint32_t>& before = s.before;
    before.resize(n);
    {
        Fenwick seen(runStart.size(), s.tree);
        for (size_t p = 0; p < n; ++p) {
            before[p] = seen.prefix(rank[p]);
            seen.add(rank[p], 1);
        }
    }

    std::vector<uint32_t>& insertAt = s.insertAt;
    std::vector<uint32_t>& placed = s.placed;
    for (size_t r = 0; r + 1 < runStart.size(); ++r) {
        uint32_t b = runStart[r];
        uint32_t k = runStart[r + 1] - b;
        const uint32_t* q = order.data() + b;  // ascending positions of this run
        uint32_t beating = b;                  // all elements of the better runs
        // With no beating element after the run's first position the queue never turns.
        if (k < 2 || beating == before[q[0]]) {
            continue;
        }
        // Element t joins the queue at index `front` of its circular buffer (just before the
        // front), then the front moves past it and past the turns that follow.
        insertAt.resize(k);
        uint32_t front = 0;
        for (uint32_t t = 0; t < k; ++t) {
            insertAt[t] = front;
            uint32_t turns = (t + 1 < k ? before[q[t + 1]] : beating) - before[q[t]];
            if (turns > t) {
                turns %= t + 1;
            }
            front += 1 + turns;  // front < t (or 0) and turns <= t: below 2 (t + 1)
            if (front >= t + 1) {
                front -= t + 1;
            }
        }
        placed.clear();
        if (k <= kDirectInsertMax) {
            // Short runs: insert directly; the moves are cheaper than the tree.
            for (uint32_t t = 0; t < k; ++t) {
                placed.insert(placed.begin() + insertAt[t], q[t]);
            }
        } else {
            // Replay the insertions backwards: each takes the insertAt-th free slot.
            Fenwick free(k, s.tree);
            free.fillOnes();
            placed.resize(k);
            for (uint32_t t = k; t-- > 0;) {
                size_t slot = free.findRank(insertAt[t]);
                placed[slot] = q[t];
                free.add(slot, ~0u);  // -1
            }
        }
        std::rotate_copy(placed.begin(), placed.begin() + front, placed.end(), order.begin() + b);
    }
}

// Below this size std::sort beats the radix passes.
const size_t kRadixMin = 256;

// Sorts by the upper 32 bits, stable (least significant byte first), so words whose lower
// halves ascend on entry come out sorted by the whole word. One read counts all four bytes;
// passes over a byte that all words share are skipped.
void radixSortHighWords(std::vector<uint64_t>& words, std::vector<uint64_t>& tmp) {
    if (words.empty()) {
        return;
    }
    uint32_t count[4][256] = {};
    for (uint64_t w : words) {
        ++count[0][(w >> 32) & 0xff];
        ++count[1][(w >> 40) & 0xff];
        ++count[2][(w >> 48) & 0xff];
        ++count[3][w >> 56];
    }
    tmp.resize(words.size());
    for (int pass = 0; pass < 4; ++pass) {
        int shift = 32 + 8 * pass;
        uint32_t* c = count[pass];
        if (c[(words[0] >> shift) & 0xff] == words.size()) {
            continue;
        }
        uint32_t start = 0;
        for (int d = 0; d < 256; ++d) {
            uint32_t next = start + c[d];
            c[d] = start;
            start = next;
        }
        uint64_t* out = tmp.data();
        for (uint64_t w : words) {
            out[c[(w >> shift) & 0xff]++] = w;
        }
        words.swap(tmp);
    }
}

// Exchange-sort order of 32-bit keys (a lower key beats a higher one) into s.order.
void exchangeOrder32(const uint32_t* keys, size_t n, OrderScratch& s) {
    // Key and position packed in one word, sorted by (key, position).
    std::vector<uint64_t>& packed = s.packed;
    packed.resize(n);
    for (size_t i = 0; i < n; ++i) {
        packed[i] = (static_cast<uint64_t>(keys[i]) << 32) | i;
    }
    if (n < kRadixMin) {
        std::sort(packed.begin(), packed.end());
    } else {
        radixSortHighWords(packed, s.radixTmp);
    }
    std::vector<uint32_t>& order = s.order;
    order.resize(n);
    for (size_t i = 0; i < n; ++i) {
        order[i] = static_cast<uint32_t>(packed[i]);
    }
    exchangeTieOrder(
        order, [&packed](size_t k) { return (packed[k] >> 32) != (packed[k - 1] >> 32); }, s);
}

// The same for 64-bit keys.
void exchangeOrder64(const std::vector<uint64_t>& keys, OrderScratch& s) {
    size_t n = keys.size();
    std::vector<uint32_t>& order = s.order;
    order.resize(n);
    for (size_t i = 0; i < n; ++i) {
        order[i] = static_cast<uint32_t>(i);
    }
    std::sort(order.begin(), order.end(), [&keys](uint32_t a, uint32_t b) {
        return keys[a] < keys[b] || (keys[a] == keys[b] && a < b);
    });
    exchangeTieOrder(
        order, [&](size_t k) { return keys[order[k]] != keys[order[k - 1]]; }, s);
}

template <class T>
bool hasNan(const std::vector<T>& v) {
    for (T x : v) {
        if (x != x) {
            return true;
        }
    }
    return false;
}

// Positions beyond 32 bits do not fit the fast path's index type.
template <class T>
bool fastOrderApplies(const std::vector<T>& v) {
    return v.size() <= UINT32_MAX && !hasNan(v);
}

template <class T>
void applyOrder(std::vector<T>& v, const std::vector<uint32_t>& order, std::vector<T>& tmp) {
    tmp.assign(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(order.size()));
    for (size_t k = 0; k < order.size(); ++k) {
        v[k] = tmp[order[k]];
    }
}

std::vector<int> literalSortIndex(std::vector<float>& scores) {
    size_t n = scores.size();
    std::vector<int> indices(n);
    for (size_t i = 0; i < n; ++i) {
        indices[i] = static_cast<int>(i);
    }
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            if (scores[j] > scores[i]) {
                std::swap(indices[i], indices[j]);
                std::swap(scores[i], scores[j]);
            }
        }
    }
    return indices;
}

// Up to this many values the exchange sort itself is fastest.
const size_t kLiteralSortMax = 16;

// Set bits of a word, without the library call the compiler makes for the builtin when the
// target has no popcount instruction.
inline uint32_t bitCount(uint64_t v) {
    v = v - ((v >> 1) & 0x5555555555555555ull);
    v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
    v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return static_cast<uint32_t>((v * 0x0101010101010101ull) >> 56);
}

// Up to this many values the elements that beat a tied value are counted in a bit set of
// positions with running word counts, rather than in a tree.
const size_t kSmallOrderMax = 1024;
const size_t kSmallOrderWords = kSmallOrderMax / 64;

// Exchange-sort order, into order[0..n), of n <= kSmallOrderMax (key, position) words
// sorted ascending (a lower key beats a higher one). before and placed hold n values each.
void smallTieOrder(const uint64_t* packed, size_t n, uint32_t* order, uint32_t* before,
                   uint32_t* placed) {
    for (size_t i = 0; i < n; ++i) {
        order[i] = static_cast<uint32_t>(packed[i]);
    }
    // beaten: positions of the elements of the runs already passed, which beat the run at
    // hand; wordStart[w]: how many of them lie in the words before w, brought up to date
    // only when a tied run needs it.
    uint64_t beaten[kSmallOrderWords] = {};
    uint32_t wordStart[kSmallOrderWords + 1] = {};
    const size_t words = (n + 63) / 64;
    bool countsStale = false;
    auto beatenBefore = [&](uint32_t pos) {
        uint64_t low = (uint64_t(1) << (pos % 64)) - 1;
        return wordStart[pos / 64] + bitCount(beaten[pos / 64] & low);
    };
    for (size_t b = 0; b < n;) {
        const uint32_t key = static_cast<uint32_t>(packed[b] >> 32);
        size_t e = b + 1;
        while (e < n && static_cast<uint32_t>(packed[e] >> 32) == key) {
            ++e;
        }
        const uint32_t k = static_cast<uint32_t>(e - b);
        const uint32_t* q = order + b;                      // ascending positions of this run
        const uint32_t beating = static_cast<uint32_t>(b);  // all elements of the better runs
        const size_t runStart = b;
        b = e;
        bool turnsAny = false;
        if (k >= 2 && beating > 0) {
            if (countsStale) {
                for (size_t w = 0; w < words; ++w) {
                    wordStart[w + 1] = wordStart[w] + bitCount(beaten[w]);
                }
                countsStale = false;
            }
            // before[t]: elements beating the run that lie before its t-th element.
            for (uint32_t t = 0; t < k; ++t) {
                before[t] = beatenBefore(q[t]);
            }
            // With no beating element after the run's first position the queue never turns.
            turnsAny = before[0] != beating;
        }
        for (uint32_t t = 0; t < k; ++t) {
            beaten[q[t] / 64] |= uint64_t(1) << (q[t] % 64);
        }
        countsStale = true;
        if (!turnsAny) {
            continue;
        }
        uint32_t front = 0;
        uint32_t size = 0;
        for (uint32_t t = 0; t < k; ++t) {
            // Element t joins just before the front, then the front moves past it and past
            // the turns that follow.
            for (uint32_t j = size; j > front; --j) {
                placed[j] = placed[j - 1];
            }
            placed[front] = q[t];
            ++size;
            uint32_t turns = (t + 1 < k ? before[t + 1] : beating) - before[t];
            front += 1 + turns % size;
            if (front >= size) {
                front -= size;
            }
        }
        std::rotate_copy(placed, placed + front, placed + size, order + runStart);
    }
}

// Up to this many values the whole order is found in buffers on the stack.
const size_t kStackOrderMax = 256;

// Float edges of a box exactly as the overlap arithmetic forms them.
struct FloatEdges {
    float left, right, top, bottom;
};

FloatEdges edgesOf(const ObjBox& b) {
    float x = static_cast<float>(b.x);
    float y = static_cast<float>(b.y);
    return {x, x + static_cast<float>(b.width), y, y + static_cast<float>(b.height)};
}

// Strictly positive float overlap on both axes: otherwise the intersection is 0 and the IoU
// is 0, -0 or NaN, never above a threshold >= 0.
bool canOverlap(const FloatEdges& a, const FloatEdges& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Up to this many boxes a single cell (a plain list of the kept boxes) is fastest.
const double kSingleCellMax = 128;

// Up to this many boxes the kept ones are listed on the stack, without a grid.
const int kSmallSuppressionMax = 256;

// Uniform grid over the float edges of the boxes, each cell listing the kept boxes that
// cover it. Every pair of boxes with a positive float overlap shares at least one cell,
// because the cell of a coordinate is a monotonic function of it.
class BoxGrid {
  public:
    struct Entry {
        FloatEdges edges;
        uint32_t box;
    };

    BoxGrid(const std::vector<FloatEdges>& edges, const std::vector<uint32_t>& members) {
        double minX = edges[members[0]].left, maxX = edges[members[0]].right;
        double minY = edges[members[0]].top, maxY = edges[members[0]].bottom;
        double sumW = 0, sumH = 0;
        for (uint32_t m : members) {
            const FloatEdges& e = edges[m];
            minX = std::min(minX, static_cast<double>(e.left));
            maxX = std::max(maxX, static_cast<double>(e.right));
            minY = std::min(minY, static_cast<double>(e.top));
            maxY = std::max(maxY, static_cast<double>(e.bottom));
            sumW += static_cast<double>(e.right) - e.left;
            sumH += static_cast<double>(e.bottom) - e.top;
        }
        // Cells about the size of an average box, at most about two per box; a few boxes
        // share one cell, which makes the grid a plain list of the kept boxes.
        double count = static_cast<double>(members.size());
        double nx = 1, ny = 1;
        if (count > kSingleCellMax) {
            double cellW = std::max(sumW / count, 1.0);
            double cellH = std::max(sumH / count, 1.0);
            nx = std::floor((maxX - minX) / cellW) + 1;
            ny = std::floor((maxY - minY) / cellH) + 1;
            double cap = 2 * count;
            if (nx * ny > cap) {
                double shrink = std::sqrt(nx * ny / cap);
                nx = std::max(1.0, std::floor(nx / shrink));
                ny = std::max(1.0, std::floor(ny / shrink));
            }
            // A very flat spread can still exceed the cap along one axis.
            nx = std::min(nx, cap);
            ny = std::max(1.0, std::min(ny, std::floor(cap / nx)));
        }
        m_nx = static_cast<int>(nx);
        m_ny = static_cast<int>(ny);
        m_minX = minX;
        m_minY = minY;
        m_scaleX = nx / (maxX - minX);
        m_scaleY = ny / (maxY - minY);
        m_cells.resize(static_cast<size_t>(m_nx) * m_ny);
    }

    // Inclusive cell ranges covered by a box.
    void range(const FloatEdges& e, int& x0, int& x1, int& y0, int& y1) const {
        x0 = cellOf(e.left, m_minX, m_scaleX, m_nx);
        x1 = cellOf(e.right, m_minX, m_scaleX, m_nx);
        y0 = cellOf(e.top, m_minY, m_scaleY, m_ny);
        y1 = cellOf(e.bottom, m_minY, m_scaleY, m_ny);
    }
    std::vector<Entry>& cell(int x, int y) { return m_cells[static_cast<size_t>(y) * m_nx + x]; }

  private:
    static int cellOf(float v, double origin, double scale, int n) {
        double c = std::floor((static_cast<double>(v) - origin) * scale);
        if (!(c > 0)) {
            return 0;
        }
        return c >= n - 1 ? n - 1 : static_cast<int>(c);
    }

    int m_nx = 1, m_ny = 1;
    double m_minX = 0, m_minY = 0, m_scaleX = 1, m_scaleY = 1;
    std::vector<std::vector<Entry>> m_cells;
};

}  // namespace

std::vector<int> getSortIndex(std::vector<float>& scores) {
    size_t n = scores.size();
    if (n <= kLiteralSortMax || !fastOrderApplies(scores)) {
        return literalSortIndex(scores);
    }
    if (n <= kStackOrderMax) {
        // Key and position packed in one word, sorted by (key, position).
        uint64_t packed[kStackOrderMax];
        float values[kStackOrderMax];
        for (size_t i = 0; i < n; ++i) {
            values[i] = scores[i];
            packed[i] = (static_cast<uint64_t>(~orderedKey(scores[i])) << 32) | i;  // descending
        }
        std::sort(packed, packed + n);
        uint32_t order[kStackOrderMax];
        uint32_t before[kStackOrderMax];
        uint32_t placed[kStackOrderMax];
        smallTieOrder(packed, n, order, before, placed);
        std::vector<int> indices(n);
        for (size_t k = 0; k < n; ++k) {
            indices[k] = static_cast<int>(order[k]);
            scores[k] = values[order[k]];
        }
        return indices;
    }
    OrderScratch& s = orderScratch();
    if (n <= kSmallOrderMax) {
        std::vector<uint64_t>& packed = s.packed;
        packed.resize(n);
        for (size_t i = 0; i < n; ++i) {
            packed[i] = (static_cast<uint64_t>(~orderedKey(scores[i])) << 32) | i;  // descending
        }
        radixSortHighWords(packed, s.radixTmp);
        s.order.resize(n);
        s.before.resize(n);
        s.placed.resize(n);
        smallTieOrder(packed.data(), n, s.order.data(), s.before.data(), s.placed.data());
        applyOrder(scores, s.order, s.values);
        return std::vector<int>(s.order.begin(), s.order.end());
    }
    std::vector<uint32_t>& keys = s.keys;
    keys.resize(n);
    for (size_t i = 0; i < n; ++i) {
        keys[i] = ~orderedKey(scores[i]);  // descending
    }
    exchangeOrder32(keys.data(), n, s);
    applyOrder(scores, s.order, s.values);
    return std::vector<int>(s.order.begin(), s.order.end());
}

int nonMaximumSuppression(std::vector<ObjBox>& boxes, std::vector<float>& scores,
                          float overlapThreshold, std::vector<ObjBox>& outBoxes) {
    if (boxes.size() < scores.size()) {
        throw std::invalid_argument("nonMaximumSuppression: fewer boxes than scores");
    }
    outBoxes.clear();
    std::vector<int> indices = getSortIndex(scores);
    int numBoxes = static_cast<int>(scores.size());

    if (!(overlapThreshold >= 0)) {
        // A negative (or NaN) threshold: disjoint pairs count too, so every pair is tested.
        std::vector<bool> isSuppressed(numBoxes, false);
        for (int i = 0; i < numBoxes; ++i) {
            if (isSuppressed[indices[i]]) {
                continue;
            }
            outBoxes.push_back(boxes[indices[i]]);
            for (int j = i + 1; j < numBoxes; ++j) {
                if (!isSuppressed[indices[j]] &&
                    iouOf(boxes[indices[i]], boxes[indices[j]]) > overlapThreshold) {
                    isSuppressed[indices[j]] = true;
                }
            }
        }
        return 1;
    }

    if (numBoxes <= kSmallSuppressionMax) {
        // A few boxes: each candidate is tested against the list of kept boxes, held on the
        // stack. Boxes without positive float extent on both axes overlap nothing.
        FloatEdges keptEdges[kSmallSuppressionMax];
        int keptBox[kSmallSuppressionMax];
        int keptCount = 0;
        outBoxes.reserve(outBoxes.size() + static_cast<size_t>(numBoxes));
        for (int i = 0; i < numBoxes; ++i) {
            int cand = indices[i];
            FloatEdges e = edgesOf(boxes[cand]);
            if (!(e.left < e.right && e.top < e.bottom)) {
                outBoxes.push_back(boxes[cand]);
                continue;
            }
            bool suppressed = false;
            for (int k = 0; k < keptCount; ++k) {
                if (canOverlap(keptEdges[k], e) &&
                    iouOf(boxes[keptBox[k]], boxes[cand]) > overlapThreshold) {
                    suppressed = true;
                    break;
                }
            }
            if (!suppressed) {
                outBoxes.push_back(boxes[cand]);
                keptEdges[keptCount] = e;
                keptBox[keptCount++] = cand;
            }
        }
        return 1;
    }

    // A box is kept exactly when no earlier kept box has IoU above the threshold with it;
    // only kept boxes sharing a grid cell can. Boxes without positive float extent on both
    // axes overlap nothing: they are always kept and stay out of the grid.
    std::vector<FloatEdges> edges(numBoxes);
    std::vector<uint32_t> solid;
    for (int k = 0; k < numBoxes; ++k) {
        edges[k] = edgesOf(boxes[k]);
        if (edges[k].left < edges[k].right && edges[k].top < edges[k].bottom) {
            solid.push_back(static_cast<uint32_t>(k));
        }
    }
    if (solid.empty()) {
        for (int i = 0; i < numBoxes; ++i) {
            outBoxes.push_back(boxes[indices[i]]);
        }
        return 1;
    }
    BoxGrid grid(edges, solid);
    for (int i = 0; i < numBoxes; ++i) {
        int cand = indices[i];
        const FloatEdges& e = edges[cand];
        if (!(e.left < e.right && e.top < e.bottom)) {
            outBoxes.push_back(boxes[cand]);
            continue;
        }
        int x0, x1, y0, y1;
        grid.range(e, x0, x1, y0, y1);
        // A kept box found in several cells is tested again in each; the outcome is the same.
        bool suppressed = false;
        for (int cy = y0; cy <= y1 && !suppressed; ++cy) {
            for (int cx = x0; cx <= x1 && !suppressed; ++cx) {
                for (const BoxGrid::Entry& kept : grid.cell(cx, cy)) {
                    if (canOverlap(kept.edges, e) &&
                        iouOf(boxes[kept.box], boxes[cand]) > overlapThreshold) {
                        suppressed = true;
                        break;
                    }
                }
            }
        }
        if (suppressed) {
            continue;
        }
        outBoxes.push_back(boxes[cand]);
        for (int cy = y0; cy <= y1; ++cy) {
            for (int cx = x0; cx <= x1; ++cx) {
                grid.cell(cx, cy).push_back({e, static_cast<uint32_t>(cand)});
            }
        }
    }
    return 1;
}

void sort(std::vector<float>& scores, std::vector<float>& coordXs, std::vector<float>& coordYs) {
    size_t n = scores.size();
    if (coordXs.size() < n || coordYs.size() < n) {
        throw std::invalid_argument("sort: coordinate vectors shorter than scores");
    }
    if (!fastOrderApplies(scores)) {
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = i + 1; j < n; ++j) {
                if (scores[i] > scores[j]) {
                    std::swap(scores[i], scores[j]);
                    std::swap(coordXs[i], coordXs[j]);
                    std::swap(coordYs[i], coordYs[j]);
                }
            }
        }
        return;
    }
    OrderScratch& s = orderScratch();
    std::vector<uint32_t>& keys = s.keys;
    keys.resize(n);
    for (size_t i = 0; i < n; ++i) {
        keys[i] = orderedKey(scores[i]);  // ascending
    }
    exchangeOrder32(keys.data(), n, s);
    applyOrder(scores, s.order, s.values);
    applyOrder(coordXs, s.order, s.values);
    applyOrder(coordYs, s.order, s.values);
}

void sort(std::vector<double>& scores) {
    size_t n = scores.size();
    if (!fastOrderApplies(scores)) {
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = i + 1; j < n; ++j) {
                if (scores[i] > scores[j]) {
                    std::swap(scores[i], scores[j]);
                }
            }
        }
        return;
    }
    std::vector<uint64_t> keys(n);
    for (size_t i = 0; i < n; ++i) {
        keys[i] = orderedKey(scores[i]);
    }
    OrderScratch& s = orderScratch();
    exchangeOrder64(keys, s);
    std::vector<double> tmp;
    applyOrder(scores, s.order, tmp);
}

}  // namespace quarrow
