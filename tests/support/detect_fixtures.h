#pragma once

// Recorded detection engines with scripted candidates, for the detection model and the
// front ends built on it.

#include <string>
#include <vector>

#include <support/engine_builders.h>

namespace quarrow {
namespace test {

// One candidate of a detection output: corners in canvas pixels and one score per class.
struct Candidate {
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    std::vector<float> scores;
};

// The candidates of each batch slot of one engine run; candidates and slots left out
// have zero scores and boxes.
using SlotCandidates = std::vector<std::vector<Candidate>>;

struct DetectGeometry {
    int batch = 1;
    int h = 0;
    int w = 0;
    int n = 8;  // candidates per image
    int classes = 3;
};

// A recorded detection engine (batch x h x w x 3 input) whose run k returns
// runs[k % runs.size()].
inline std::string writeDetectEngine(const std::string& dir, const DetectGeometry& g,
                                     const std::vector<SlotCandidates>& runs) {
    cpu::EngineDesc desc = detectionEngine(g.batch, g.h, g.w, 3, g.n, g.classes);
    desc.recorded.clear();
    // No runs: one run of zeros.
    const std::vector<SlotCandidates> scripted =
        runs.empty() ? std::vector<SlotCandidates>(1) : runs;
    for (const SlotCandidates& slots : scripted) {
        cpu::RecordedOutputs out;
        out.tensors.assign(2, {});
        out.tensors[0].assign(size_t(g.batch) * g.n * g.classes, 0.0f);
        out.tensors[1].assign(size_t(g.batch) * g.n * 4, 0.0f);
        for (size_t b = 0; b < slots.size(); ++b) {
            for (size_t i = 0; i < slots[b].size(); ++i) {
                const Candidate& c = slots[b][i];
                const size_t cand = b * g.n + i;
                for (size_t j = 0; j < c.scores.size(); ++j) {
                    out.tensors[0].at(cand * g.classes + j) = c.scores[j];
                }
                float* box = &out.tensors[1].at(cand * 4);
                box[0] = c.x1;
                box[1] = c.y1;
                box[2] = c.x2;
                box[3] = c.y2;
            }
        }
        desc.recorded.push_back(std::move(out));
    }
    return writeEngine(dir, desc);
}

// A one-hot score vector: score at class cls of classes.
inline std::vector<float> oneHot(int classes, int cls, float score) {
    std::vector<float> s(classes, 0.0f);
    s.at(cls) = score;
    return s;
}

}  // namespace test
}  // namespace quarrow
