#include "track_json.h"

#include <cmath>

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

json trackRecordToJson(const TrackRecord& r, const std::string& source) {
    json j;
    j["source"] = source;
    j["track"] = r.id;
    j["firstFrame"] = r.firstFrame;
    j["lastFrame"] = r.lastFrame;
    j["firstTime"] = seconds(r.firstTime);
    j["lastTime"] = seconds(r.lastTime);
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

}  // namespace cli
}  // namespace quarrow
