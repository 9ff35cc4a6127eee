#pragma once

// Tracks in the tool's JSON: the vehicle records of a frame as tracker input, and the
// record of an ended track.

#include <string>

#include <nlohmann/json.hpp>

#include <quarrow/track/vehicle_tracker.h>

namespace quarrow {
namespace cli {

using json = nlohmann::ordered_json;

// A vehicle record of analyze (box, color, type, plates, feature) as tracker input. Fields
// that are missing or of the wrong type are left unknown; never throws.
TrackDetection trackDetectionFromJson(const json& vehicle);

// {"source", "track", "firstFrame", "lastFrame", "firstTime", "lastTime", "hits", "best",
//  "label", "color", "type", "plate", "feature"}: the line written when a track ends.
json trackRecordToJson(const TrackRecord& r, const std::string& source);

}  // namespace cli
}  // namespace quarrow
