#include "track_json.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "json_records.h"

namespace quarrow {
namespace cli {

namespace {

float floatField(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<float>() : 0.0f;
}

// label and score of a classification record ({"class", "label", "score"}).
void classification(const json& v, const char* key, std::string& label, float& score) {
    const auto it = v.find(key);
    if (it != v.end() && it->is_object()) {
        label = stringField(*it, "label");
        score = floatField(*it, "score");
    }
}

json voteToJson(const TrackVote& v) {
    if (v.label.empty()) {
        return nullptr;
    }
    return {{"label", v.label}, {"share", std::round(v.share * 1e4) / 1e4}, {"votes", v.votes}};
}

double seconds(double t) {
    return std::round(t * 1e6) / 1e6;
}

}  // namespace

TrackDetection trackDetectionFromJson(const json& vehicle) {
    TrackDetection d;
    if (!vehicle.is_object()) {
        return d;
    }
    d.box.x = intField(vehicle, "x");
    d.box.y = intField(vehicle, "y");
    d.box.width = intField(vehicle, "width");
    d.box.height = intField(vehicle, "height");
    d.box.score = floatField(vehicle, "score");
    d.box.class_ = intField(vehicle, "class");
    d.box.label = stringField(vehicle, "label");
    classification(vehicle, "color", d.color, d.colorScore);
    classification(vehicle, "type", d.type, d.typeScore);
    const auto plates = vehicle.find("plates");
    if (plates != vehicle.end() && plates->is_array() && !plates->empty()) {
        d.plateText = stringField((*plates)[0], "text");
        d.plateColor = stringField((*plates)[0], "color");
    }
    const auto feature = vehicle.find("feature");
    if (feature != vehicle.end()) {
        featureFromJson(*feature, d.feature);
    }
    return d;
}

json trackRecordToJson(const TrackRecord& r, const std::string& source, const TrackWallTime& wall) {
    json j;
    j["source"] = source;
    j["track"] = r.id;
    j["firstFrame"] = r.firstFrame;
    j["lastFrame"] = r.lastFrame;
    j["firstTime"] = seconds(r.firstTime);
    j["lastTime"] = seconds(r.lastTime);
    if (!wall.first.empty()) {
        j["firstWallTime"] = wall.first;
    }
    if (!wall.last.empty()) {
        j["lastWallTime"] = wall.last;
    }
    j["hits"] = r.hits;
    json best = toJson(r.bestBox);
    best.erase("gridCoords");
    j["best"] = {{"frame", r.bestFrame}};
    j["best"].update(best);
    j["label"] = voteToJson(r.label);
    j["color"] = voteToJson(r.color);
    j["type"] = voteToJson(r.type);
    if (r.plate.reads > 0) {
        j["plate"] = {{"text", r.plate.text},
                      {"color", r.plate.color},
                      {"reads", r.plate.reads},
                      {"support", r.plate.support}};
    } else {
        j["plate"] = nullptr;
    }
    j["feature"] = r.feature.empty() ? json(nullptr) : featureToJson(r.feature);
    return j;
}

TrackWallTimes::TrackWallTimes(int minHits) : m_window(static_cast<size_t>(std::max(1, minHits))) {}

void TrackWallTimes::frame(long index, const std::string& wallTime, const std::vector<int>& ids) {
    if (wallTime.empty()) {
        return;
    }
    m_recent.emplace_back(index, wallTime);
    while (m_recent.size() > m_window) {
        m_recent.pop_front();
    }
    for (int id : ids) {
        if (id == 0) {
            continue;
        }
        auto it = m_tracks.find(id);
        if (it == m_tracks.end()) {
            it = m_tracks.emplace(id, Times{{m_recent.begin(), m_recent.end()}, {}}).first;
        }
        it->second.last = wallTime;
    }
}

TrackWallTime TrackWallTimes::take(const TrackRecord& r) {
    TrackWallTime out;
    const auto it = m_tracks.find(r.id);
    if (it == m_tracks.end()) {
        return out;
    }
    for (const auto& f : it->second.firstFrames) {
        if (f.first == r.firstFrame) {
            out.first = f.second;
        }
    }
    out.last = it->second.last;
    m_tracks.erase(it);
    return out;
}

void TrackWallTimes::clear() {
    m_recent.clear();
    m_tracks.clear();
}

void trackFrame(VehicleTracker& tracker, TrackWallTimes& wall, float keepScore,
                const FrameInfo& info, json& vehicles, std::vector<TrackRecord>& ended) {
    std::vector<TrackDetection> dets;
    if (vehicles.is_array()) {
        for (const json& v : vehicles) {
            dets.push_back(trackDetectionFromJson(v));
        }
    }
    std::vector<int> ids;
    const double time = std::isfinite(info.time) ? info.time : static_cast<double>(info.index);
    tracker.update(info.index, time, dets, ids, ended);
    wall.frame(info.index, info.wallTime, ids);
    if (!vehicles.is_array()) {
        return;
    }
    json kept = json::array();
    for (size_t v = 0; v < vehicles.size(); ++v) {
        if (ids[v] != 0) {
            vehicles[v]["track"] = ids[v];
        } else if (dets[v].box.score >= keepScore) {
            vehicles[v]["track"] = nullptr;  // not (yet) part of a confirmed track
        } else {
            continue;
        }
        kept.push_back(std::move(vehicles[v]));
    }
    vehicles = std::move(kept);
}

float trackingThresholds(float& vehicleScore, TrackerOptions& t) {
    const float keep = vehicleScore;
    t.highScore = vehicleScore;
    vehicleScore = std::min(vehicleScore, t.lowScore);
    return keep;
}

const double kTrackTimeoutSeconds = 8.0;

void setToolTrackDefaults(TrackerOptions& t) {
    t.maxLostFrames = 0;
    t.maxLostSeconds = -1;
    t.reidDistance = 1.0;
    t.weakLostFrames = 5;
    t.weakPartialMatch = true;
}

void resolveTrackTimeout(TrackerOptions& t) {
    const bool framesGiven = t.maxLostFrames > 0;
    if (t.maxLostSeconds < 0) {
        t.maxLostSeconds = framesGiven ? 0.0 : kTrackTimeoutSeconds;
    }
    if (!framesGiven) {
        t.maxLostFrames = std::numeric_limits<long>::max() / 2;
    }
}

}  // namespace cli
}  // namespace quarrow
