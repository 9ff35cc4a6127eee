#include "json_records.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace quarrow {
namespace cli {

double tidy(float v) {
    if (!std::isfinite(v)) {
        return static_cast<double>(v);
    }
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof(buf) - 1, v);
    *res.ptr = '\0';
    return std::strtod(buf, nullptr);
}

json toJson(const GridCoord& c) {
    return json{{"x", c.x}, {"y", c.y}, {"i", c.i}};
}

json toJson(const ObjBox& box) {
    json coords = json::array();
    for (const GridCoord& c : box.gridCoords) {
        coords.push_back(toJson(c));
    }
    json j;
    j["x"] = box.x;
    j["y"] = box.y;
    j["width"] = box.width;
    j["height"] = box.height;
    j["score"] = tidy(box.score);
    j["class"] = box.class_;
    j["label"] = box.label;
    j["gridCoords"] = std::move(coords);
    return j;
}

json toJson(const Plate& plate) {
    json j;
    j["x"] = plate.x;
    j["y"] = plate.y;
    j["width"] = plate.width;
    j["height"] = plate.height;
    j["color"] = plate.color;
    j["text"] = plate.text;
    return j;
}

json toJson(const ObjCls& cls) {
    json j;
    j["class"] = cls.class_;
    j["label"] = cls.label;
    j["score"] = tidy(cls.score);
    return j;
}

json featureToJson(const std::vector<float>& feature) {
    json j = json::array();
    for (float v : feature) {
        j.push_back(tidy(v));
    }
    return j;
}

json recordHead(const std::string& source, long frame, int width, int height) {
    json r;
    r["source"] = source;
    r["frame"] = frame;
    r["width"] = width;
    r["height"] = height;
    return r;
}

bool featureFromJson(const json& j, std::vector<float>& feature) {
    if (!j.is_array()) {
        return false;
    }
    feature.clear();
    feature.reserve(j.size());
    for (const json& v : j) {
        if (v.is_number()) {
            feature.push_back(v.get<float>());
        } else if (v.is_null()) {
            feature.push_back(std::numeric_limits<float>::quiet_NaN());
        } else {
            return false;
        }
    }
    return true;
}

std::string stringField(const json& j, const char* key, const std::string& fallback) {
    if (!j.is_object()) {
        return fallback;
    }
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

int intField(const json& j, const char* key, int fallback) {
    if (!j.is_object()) {
        return fallback;
    }
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number()) {
        return fallback;
    }
    constexpr double kLimit = 1 << 30;
    const double v = it->get<double>();
    if (std::isnan(v)) {
        return fallback;
    }
    return static_cast<int>(std::max(-kLimit, std::min(kLimit, v)));
}

std::string dumpLine(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace cli
}  // namespace quarrow
