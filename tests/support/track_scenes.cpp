#include "support/track_scenes.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace quarrow {
namespace test {

namespace {

constexpr int kFeatureSize = 32;

struct Span {
    double a, b;
};

// What is left of [a, b) once the covers are taken away, as disjoint runs.
std::vector<Span> subtract(Span whole, const std::vector<Span>& covers) {
    std::vector<Span> left = {whole};
    for (const Span& c : covers) {
        std::vector<Span> next;
        for (const Span& s : left) {
            if (c.b <= s.a || c.a >= s.b) {
                next.push_back(s);
                continue;
            }
            if (c.a > s.a) {
                next.push_back({s.a, c.a});
            }
            if (c.b < s.b) {
                next.push_back({c.b, s.b});
            }
        }
        left.swap(next);
    }
    return left;
}

}  // namespace

std::vector<SceneFrame> renderScene(const Scene& scene) {
    std::mt19937 rng(scene.seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<SceneFrame> frames(static_cast<size_t>(scene.frames));
    for (long f = 0; f < scene.frames; ++f) {
        SceneFrame& out = frames[static_cast<size_t>(f)];
        const double sx = scene.shake * (2 * u(rng) - 1), sy = scene.shake * (2 * u(rng) - 1);
        for (const SceneMover& m : scene.movers) {
            if (m.id == 0 || f < m.first || f > m.last) {
                continue;
            }
            const double t = static_cast<double>(f - m.first);
            const double x = m.x + m.vx * t, y = m.y + m.vy * t;
            std::vector<Span> covers;
            for (const SceneMover& o : scene.movers) {
                if (&o == &m || o.depth <= m.depth || f < o.first || f > o.last) {
                    continue;
                }
                const double ot = static_cast<double>(f - o.first);
                const double ox = o.x + o.vx * ot, oy = o.y + o.vy * ot;
                const double over = std::min(y + m.height, oy + o.height) - std::max(y, oy);
                if (over >= 0.6 * m.height) {
                    covers.push_back({ox, ox + o.width});
                }
            }
            // Cut at the frame's edges, what is left counts as whole: a detector sees a
            // vehicle half out of the picture as well as one in full view.
            const double left = std::max(x, 0.0), right = std::min(x + m.width, 1.0 * scene.width);
            if (right - left < 0.4 * m.width) {
                continue;
            }
            const std::vector<Span> runs = subtract({left, right}, covers);
            double visible = 0;
            Span widest{0, 0};
            for (const Span& r : runs) {
                visible += r.b - r.a;
                if (r.b - r.a > widest.b - widest.a) {
                    widest = r;
                }
            }
            const double share = visible / (right - left);
            float score;
            if (share >= 0.7) {
                if (u(rng) < scene.missRate) {
                    continue;
                }
                score = static_cast<float>(0.75 + 0.2 * u(rng));
            } else if (share >= 0.4) {
                score = static_cast<float>(0.15 + 0.3 * u(rng));
            } else {
                continue;
            }
            TrackDetection d;
            const double j = scene.jitter;
            const double x1 = widest.a + sx + j * gauss(rng), x2 = widest.b + sx + j * gauss(rng);
            const double y1 = y + sy + j * gauss(rng), y2 = y + m.height + sy + j * gauss(rng);
            d.box.x = static_cast<int>(std::lround(x1));
            d.box.y = static_cast<int>(std::lround(y1));
            d.box.width = std::max(1, static_cast<int>(std::lround(x2 - x1)));
            d.box.height = std::max(1, static_cast<int>(std::lround(y2 - y1)));
            d.box.score = score;
            d.box.label = "car";
            if (scene.featureNoise > 0) {
                // The vehicle's own axis plus noise: longer when it is partly hidden.
                const double length = scene.featureNoise * (1.0 + 0.4 * (1.0 - share));
                std::vector<double> n(kFeatureSize);
                double norm = 0;
                for (double& v : n) {
                    v = gauss(rng);
                    norm += v * v;
                }
                norm = std::sqrt(norm);
                d.feature.resize(kFeatureSize);
                for (int i = 0; i < kFeatureSize; ++i) {
                    const double axis = i == (m.id - 1) % kFeatureSize ? 1.0 : 0.0;
                    d.feature[static_cast<size_t>(i)] =
                        static_cast<float>(axis + length * n[static_cast<size_t>(i)] / norm);
                }
            }
            if (!m.plate.empty() && share >= 0.7 && u(rng) < 0.8) {
                d.plateText = m.plate;
                if (u(rng) < 0.15) {
                    d.plateText.back() = d.plateText.back() == '7' ? '1' : '7';  // a misread
                }
                d.plateColor = "blue";
                d.plateScore = static_cast<float>(0.6 + 0.4 * u(rng));
                d.plateCharScores.assign(d.plateText.size(),
                                         static_cast<float>(0.7 + 0.3 * u(rng)));
                d.plateBox = d.box;
                d.plateBox.x += d.box.width / 3;
                d.plateBox.y += d.box.height * 2 / 3;
                d.plateBox.width = d.box.width / 3;
                d.plateBox.height = std::max(1, d.box.height / 8);
            }
            out.detections.push_back(std::move(d));
            out.truth.push_back(m.id);
        }
        if (scene.clutterRate > 0 && u(rng) < scene.clutterRate) {
            TrackDetection d;
            d.box.x = static_cast<int>(u(rng) * (scene.width - 60));
            d.box.y = static_cast<int>(u(rng) * (scene.height - 40));
            d.box.width = 60;
            d.box.height = 40;
            d.box.score = static_cast<float>(0.5 + 0.2 * u(rng));
            d.box.label = "car";
            out.detections.push_back(std::move(d));
            out.truth.push_back(0);
        }
        // The detector's order says nothing about identity.
        std::vector<size_t> order(out.truth.size());
        for (size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        std::shuffle(order.begin(), order.end(), rng);
        SceneFrame shuffled;
        for (size_t i : order) {
            shuffled.detections.push_back(out.detections[i]);
            shuffled.truth.push_back(out.truth[i]);
        }
        out = std::move(shuffled);
    }
    return frames;
}

std::string IdentityScores::describe() const {
    std::ostringstream s;
    s << "MOTA " << mota << ", IDF1 " << idf1 << ", " << idSwitches << " id switches, " << tracks
      << " tracks for " << vehicles << " vehicles (" << fragments << " with more than one), "
      << missed << " of " << truthBoxes << " boxes without id, " << falsePositives
      << " ids on clutter";
    return s.str();
}

IdentityScores scoreIdentities(const std::vector<SceneFrame>& frames,
                               const std::vector<std::vector<int>>& ids) {
    IdentityScores s;
    std::map<int, std::vector<int>> perVehicle;  // ids given, frame by frame
    std::map<std::pair<int, int>, long> together;
    std::set<int> hypIds;
    long hypBoxes = 0;
    for (size_t f = 0; f < frames.size(); ++f) {
        for (size_t d = 0; d < frames[f].truth.size(); ++d) {
            const int truth = frames[f].truth[d];
            const int id = ids[f][d];
            if (id != 0) {
                ++hypBoxes;
                hypIds.insert(id);
            }
            if (truth == 0) {
                s.falsePositives += id != 0;
                continue;
            }
            ++s.truthBoxes;
            perVehicle[truth];
            if (id == 0) {
                ++s.missed;
                continue;
            }
            perVehicle[truth].push_back(id);
            ++together[{truth, id}];
        }
    }
    for (const auto& [vehicle, given] : perVehicle) {
        for (size_t i = 1; i < given.size(); ++i) {
            s.idSwitches += given[i] != given[i - 1];
        }
        s.fragments += std::set<int>(given.begin(), given.end()).size() > 1;
    }
    s.vehicles = static_cast<int>(perVehicle.size());
    s.tracks = static_cast<int>(hypIds.size());
    // The one-to-one pairing of vehicles and ids with most detections in common.
    const std::vector<int> hyp(hypIds.begin(), hypIds.end());
    std::vector<int> veh;
    for (const auto& p : perVehicle) {
        veh.push_back(p.first);
    }
    std::vector<double> cost(veh.size() * hyp.size());
    for (size_t r = 0; r < veh.size(); ++r) {
        for (size_t c = 0; c < hyp.size(); ++c) {
            const auto it = together.find({veh[r], hyp[c]});
            cost[r * hyp.size() + c] =
                it == together.end() ? 0.0 : -static_cast<double>(it->second);
        }
    }
    long idtp = 0;
    const std::vector<int> match = solveAssignment(cost, veh.size(), hyp.size());
    for (size_t r = 0; r < veh.size(); ++r) {
        if (match[r] >= 0) {
            idtp += static_cast<long>(-cost[r * hyp.size() + static_cast<size_t>(match[r])]);
        }
    }
    const long denominator = s.truthBoxes + hypBoxes;
    s.idf1 =
        denominator > 0 ? 2.0 * static_cast<double>(idtp) / static_cast<double>(denominator) : 1.0;
    s.mota = s.truthBoxes > 0
                 ? 1.0 - static_cast<double>(s.missed + s.falsePositives + s.idSwitches) /
                             static_cast<double>(s.truthBoxes)
                 : 1.0;
    return s;
}

IdentityScores trackScene(const std::vector<SceneFrame>& frames, double fps,
                          const TrackerOptions& options, bool backfill) {
    VehicleTracker tracker(options);
    std::vector<std::vector<int>> ids(frames.size());
    std::vector<TrackRecord> ended;
    std::vector<TrackBackfill> confirmed;
    for (size_t f = 0; f < frames.size(); ++f) {
        tracker.update(static_cast<long>(f), static_cast<double>(f) / fps, frames[f].detections,
                       ids[f], ended, confirmed);
        if (backfill) {
            for (const TrackBackfill& b : confirmed) {
                for (const auto& [frame, index] : b.hits) {
                    ids[static_cast<size_t>(frame)][index] = b.id;
                }
            }
        }
    }
    tracker.finish(ended);
    return scoreIdentities(frames, ids);
}

}  // namespace test
}  // namespace quarrow
