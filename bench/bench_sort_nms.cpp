// Score ordering and suppression against std::stable_sort of indices, cv::dnn::NMSBoxes and
// the literal exchange-sort loops, on the same inputs. After the run a summary prints the
// ratios of the library's times to the baselines' times measured in the same run.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <opencv2/dnn.hpp>

#include <quarrow/util/algorithm_util.h>
#include <support/reference_sort_nms.h>

namespace {

const int kSizes[] = {8, 64, 200, 1000, 5000, 20000};
const int kLiteralMaxSize = 5000;
const float kIouThreshold = 0.45f;

enum ScoreKind { kRandom, kTied };
const char* kKindNames[] = {"random", "tied"};

// Uniform in [0.01, 1), or rounded to two decimals (about 100 distinct values). All above
// 0, which NMSBoxes takes as its (exclusive) score threshold.
std::vector<float> makeScores(ScoreKind kind, int n) {
    std::mt19937 rng(1234 + n);
    std::uniform_real_distribution<float> u(0.01f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) {
        x = u(rng);
        if (kind == kTied) {
            x = std::round(x * 100.0f) / 100.0f;
        }
    }
    return v;
}

enum BoxKind { kUniform, kClustered };
const char* kBoxKindNames[] = {"uniform", "clustered"};

// Detector-like candidates on a 1920 x 1080 frame, 16 to 256 pixels a side: spread
// uniformly, or as a detector gives them before suppression, about ten candidates jittered
// around each object.
std::vector<quarrow::ObjBox> makeBoxes(BoxKind kind, int n) {
    if (kind == kClustered) {
        std::mt19937 rng(77 + n);
        int objects = std::max(1, n / 10);
        std::vector<quarrow::ObjBox> centres = makeBoxes(kUniform, objects);
        std::uniform_int_distribution<int> pick(0, objects - 1);
        std::uniform_real_distribution<float> jitter(-0.15f, 0.15f);
        std::vector<quarrow::ObjBox> boxes(n);
        for (quarrow::ObjBox& b : boxes) {
            const quarrow::ObjBox& c = centres[pick(rng)];
            b.x = c.x + static_cast<int>(jitter(rng) * c.width);
            b.y = c.y + static_cast<int>(jitter(rng) * c.height);
            b.width = std::max(1, c.width + static_cast<int>(jitter(rng) * c.width));
            b.height = std::max(1, c.height + static_cast<int>(jitter(rng) * c.height));
        }
        return boxes;
    }
    std::mt19937 rng(99 + n);
    std::uniform_int_distribution<int> side(16, 256);
    std::uniform_int_distribution<int> px(0, 1920 - 16);
    std::uniform_int_distribution<int> py(0, 1080 - 16);
    std::vector<quarrow::ObjBox> boxes(n);
    for (quarrow::ObjBox& b : boxes) {
        b.x = px(rng);
        b.y = py(rng);
        b.width = side(rng);
        b.height = side(rng);
    }
    return boxes;
}

using SortIndexFn = std::vector<int> (*)(std::vector<float>&);
using NmsFn = int (*)(std::vector<quarrow::ObjBox>&, std::vector<float>&, float,
                      std::vector<quarrow::ObjBox>&);

// The library's function or its literal reference, on the same inputs.
template <SortIndexFn GetSortIndex>
void BM_GetSortIndex(benchmark::State& state, ScoreKind kind) {
    const std::vector<float> input = makeScores(kind, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::vector<float> scores = input;
        benchmark::DoNotOptimize(GetSortIndex(scores));
    }
}

void BM_StableSortIndices(benchmark::State& state, ScoreKind kind) {
    const std::vector<float> input = makeScores(kind, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::vector<float> scores = input;
        std::vector<int> idx(scores.size());
        std::iota(idx.begin(), idx.end(), 0);
        std::stable_sort(idx.begin(), idx.end(),
                         [&scores](int a, int b) { return scores[a] > scores[b]; });
        benchmark::DoNotOptimize(idx.data());
    }
}

template <NmsFn Nms>
void BM_Nms(benchmark::State& state, ScoreKind kind, BoxKind boxKind) {
    int n = static_cast<int>(state.range(0));
    std::vector<quarrow::ObjBox> boxes = makeBoxes(boxKind, n);
    const std::vector<float> input = makeScores(kind, n);
    std::vector<quarrow::ObjBox> out;
    for (auto _ : state) {
        std::vector<float> scores = input;
        Nms(boxes, scores, kIouThreshold, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["kept"] = static_cast<double>(out.size());
}

void BM_NmsBoxes(benchmark::State& state, ScoreKind kind, BoxKind boxKind) {
    int n = static_cast<int>(state.range(0));
    std::vector<quarrow::ObjBox> boxes = makeBoxes(boxKind, n);
    std::vector<cv::Rect> rects;
    for (const quarrow::ObjBox& b : boxes) {
        rects.emplace_back(b.x, b.y, b.width, b.height);
    }
    const std::vector<float> input = makeScores(kind, n);
    std::vector<int> keep;
    for (auto _ : state) {
        std::vector<float> scores = input;
        cv::dnn::NMSBoxes(rects, scores, 0.0f, kIouThreshold, keep);
        benchmark::DoNotOptimize(keep.data());
    }
    state.counters["kept"] = static_cast<double>(keep.size());
}

void registerAll() {
    auto sizes = [](benchmark::internal::Benchmark* b, bool literal) {
        for (int n : kSizes) {
            if (!literal || n <= kLiteralMaxSize) {
                b->Arg(n);
            }
        }
        b->Unit(benchmark::kMicrosecond);
    };
    for (ScoreKind kind : {kRandom, kTied}) {
        std::string k = kKindNames[kind];
        struct SortEntry {
            std::string name;
            void (*fn)(benchmark::State&, ScoreKind);
            bool literal;
        } sorts[] = {
            {"getSortIndex/" + k, BM_GetSortIndex<quarrow::getSortIndex>, false},
            {"stable_sort/" + k, BM_StableSortIndices, false},
            {"literal_getSortIndex/" + k, BM_GetSortIndex<quarrow_ref::getSortIndex>, true},
        };
        for (const SortEntry& e : sorts) {
            sizes(benchmark::RegisterBenchmark(e.name.c_str(), e.fn, kind), e.literal);
        }
        for (BoxKind boxKind : {kUniform, kClustered}) {
            std::string kb = k + "-" + kBoxKindNames[boxKind];
            struct NmsEntry {
                std::string name;
                void (*fn)(benchmark::State&, ScoreKind, BoxKind);
                bool literal;
            } nms[] = {
                {"nonMaximumSuppression/" + kb, BM_Nms<quarrow::nonMaximumSuppression>, false},
                {"NMSBoxes/" + kb, BM_NmsBoxes, false},
                {"literal_nonMaximumSuppression/" + kb, BM_Nms<quarrow_ref::nonMaximumSuppression>,
                 true},
            };
            for (const NmsEntry& e : nms) {
                sizes(benchmark::RegisterBenchmark(e.name.c_str(), e.fn, kind, boxKind), e.literal);
            }
        }
    }
}

// Console output as usual, plus the real time per iteration of every run by name.
class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    RecordingReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        // With --benchmark_repetitions the median of the repetitions stands for the run.
        for (const Run& run : runs) {
            const std::string name = run.run_name.function_name + "/" + run.run_name.args;
            if (run.run_type == Run::RT_Iteration && run.iterations > 0 &&
                !medianSeen.count(name)) {
                times[name] = run.GetAdjustedRealTime();
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                times[name] = run.GetAdjustedRealTime();
                medianSeen.insert(name);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> times;
    std::set<std::string> medianSeen;
};

void printRatios(const std::map<std::string, double>& times) {
    struct Pair {
        const char* ours;
        const char* base;
        const char* target;
    } pairs[] = {
        {"getSortIndex", "stable_sort", "<= 1"},
        {"getSortIndex", "literal_getSortIndex", ""},
        {"nonMaximumSuppression", "NMSBoxes", "<= 1"},
        {"nonMaximumSuppression", "literal_nonMaximumSuppression", ""},
    };
    std::ostream& out = std::cout;
    out << "\nRatios of time per call (same run):\n";
    for (const Pair& p : pairs) {
        for (const char* kind : {"random", "tied", "random-uniform", "random-clustered",
                                 "tied-uniform", "tied-clustered"}) {
            for (int n : kSizes) {
                std::string suffix = std::string("/") + kind + "/" + std::to_string(n);
                auto a = times.find(p.ours + suffix);
                auto b = times.find(p.base + suffix);
                if (a == times.end() || b == times.end()) {
                    continue;
                }
                char line[160];
                std::snprintf(line, sizeof(line), "  %-22s / %-30s %-16s n=%-6d %8.3f %s%s\n",
                              p.ours, p.base, kind, n, a->second / b->second,
                              *p.target ? "target " : "", p.target);
                out << line;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter.times);
    benchmark::Shutdown();
    return 0;
}
