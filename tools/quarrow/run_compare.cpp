#include "runs.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <quarrow/util/algorithm_util.h>

#include "json_records.h"

namespace quarrow {
namespace cli {

namespace {

struct FeatureEntry {
    json id;
    std::vector<float> feature;
};

}  // namespace

int runCompare(const CompareOptions& o, RunState& s) {
    std::vector<std::vector<FeatureEntry>> sets;
    for (const std::string& file : o.files) {
        std::vector<FeatureEntry> entries;
        forEachJsonLine({file}, s, [&](json& j, const std::string& where, long number) {
            std::vector<float> f;
            if (featureFromJson(j, f)) {
                entries.push_back({json{{"source", where}, {"line", number}}, f});
                return true;
            }
            if (!j.is_object()) {
                s.rep.message(where + ":" + std::to_string(number) + ": no feature, skipped");
                ++s.skipped;
                return true;
            }
            json base;
            base["source"] = stringField(j, "source", where);
            base["frame"] = intField(j, "frame");
            bool any = false;
            const auto top = j.find("feature");
            if (top != j.end() && featureFromJson(*top, f)) {
                entries.push_back({base, f});
                any = true;
            }
            const auto vehicles = j.find("vehicles");
            if (vehicles != j.end() && vehicles->is_array()) {
                for (size_t v = 0; v < vehicles->size(); ++v) {
                    const json& veh = (*vehicles)[v];
                    if (!veh.is_object()) {
                        continue;
                    }
                    const auto vf = veh.find("feature");
                    if (vf != veh.end() && featureFromJson(*vf, f)) {
                        json id = base;
                        id["vehicle"] = v;
                        for (const char* k : {"x", "y", "width", "height"}) {
                            id["box"][k] = intField(veh, k);
                        }
                        entries.push_back({id, f});
                        any = true;
                    }
                }
            }
            // A record with no vehicles (an empty scene) has no feature to give.
            const bool noVehicles =
                vehicles != j.end() && vehicles->is_array() && vehicles->empty();
            if (!any && !noVehicles) {
                s.rep.message(where + ":" + std::to_string(number) +
                              ": no feature (expected the output of 'quarrow encode'), skipped");
                ++s.skipped;
            }
            return true;
        });
        sets.push_back(std::move(entries));
    }
    const bool sameSet = sets.size() == 1;
    const std::vector<FeatureEntry>& queries = sets[0];
    const std::vector<FeatureEntry>& gallery = sameSet ? sets[0] : sets[1];
    // Every feature must have the length of the first one found, in either file.
    const FeatureEntry* first = !queries.empty()   ? &queries.front()
                                : !gallery.empty() ? &gallery.front()
                                                   : nullptr;
    for (const std::vector<FeatureEntry>* set : {&queries, &gallery}) {
        for (const FeatureEntry& e : *set) {
            if (e.feature.size() != first->feature.size()) {
                s.rep.message("features of different lengths (" +
                              std::to_string(first->feature.size()) + " and " +
                              std::to_string(e.feature.size()) +
                              "): compare features made with one engine");
                return kExitFailed;
            }
        }
    }
    for (size_t q = 0; q < queries.size(); ++q) {
        std::vector<std::pair<double, size_t>> scored;
        for (size_t g = 0; g < gallery.size(); ++g) {
            if (sameSet && g == q) {
                continue;
            }
            const double d = calVectorDistance(queries[q].feature, gallery[g].feature);
            if (!(d > o.maxDistance)) {
                scored.emplace_back(d, g);
            }
        }
        // Nearest first; NaN distances (all-zero features) last, in file order.
        std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
            if (std::isnan(a.first) || std::isnan(b.first)) {
                return !std::isnan(a.first) && std::isnan(b.first);
            }
            return a.first < b.first;
        });
        if (o.top > 0 && scored.size() > o.top) {
            scored.resize(o.top);
        }
        json matches = json::array();
        for (const auto& [d, g] : scored) {
            json m = gallery[g].id;
            // Rounded to six decimals (distances run from 0 to 2).
            m["distance"] = std::isnan(d) ? d : std::round(d * 1e6) / 1e6;
            matches.push_back(std::move(m));
        }
        json line;
        line["query"] = queries[q].id;
        line["matches"] = std::move(matches);
        if (!emit(line)) {
            s.rep.message(outputFailure());
            return kExitFailed;
        }
        s.rep.frameDone();
    }
    return kExitOk;
}

}  // namespace cli
}  // namespace quarrow
