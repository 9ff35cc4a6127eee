#pragma once

// The library's result records as JSON, and JSON Lines writing.

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <quarrow/models/vehicle_plate_detector.h>
#include <quarrow/util/algorithm_util.h>

namespace quarrow {
namespace cli {

using json = nlohmann::ordered_json;

// A float as the double with the float's shortest decimal form, so 0.9f prints as 0.9
// and not 0.8999999761581421. NaN and infinities stay as they are (written as null).
double tidy(float v);

json toJson(const GridCoord& c);
// x, y, width, height, score, class, label, gridCoords
json toJson(const ObjBox& box);
// x, y, width, height, color, text, box (x, y, width, height, score, class), score,
// charScores, valid, and with withCandidates candidates (text, score, valid each)
json toJson(const Plate& plate, bool withCandidates = false);
// class, label, score
json toJson(const ObjCls& cls);
json featureToJson(const std::vector<float>& feature);

// The head of the record of one image or video frame: source, frame, width, height.
// The task's results follow under the task's key.
json recordHead(const std::string& source, long frame, int width, int height);
// The same with the frame's time in seconds ("time", left out when not finite: a still
// image) and, when not empty, its capture time ("wallTime", live sources), after frame.
json recordHead(const std::string& source, long frame, double time, const std::string& wallTime,
                int width, int height);

// A feature array read back; null entries become NaN. False when j is not an array of
// numbers and nulls.
bool featureFromJson(const json& j, std::vector<float>& feature);

// Fields of records read back from JSON Lines, which may come from anywhere: the value
// when it has the wanted type, else the fallback. Numbers are clamped to +-2^30 so that
// pixel arithmetic on them cannot overflow. Never throw.
std::string stringField(const json& j, const char* key, const std::string& fallback = "");
int intField(const json& j, const char* key, int fallback = 0);

// One compact line; invalid UTF-8 in strings (file names) is replaced, never thrown on.
// Numbers are written in their shortest form: a float (a value made by tidy) by
// std::to_chars of the float itself, other doubles by std::to_chars of the double, whole
// floats with ".0", NaN and infinities as null.
std::string dumpLine(const json& j);

}  // namespace cli
}  // namespace quarrow
