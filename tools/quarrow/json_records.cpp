#include "json_records.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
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

json toJson(const Plate& plate, bool withCandidates) {
    json j;
    j["x"] = plate.x;
    j["y"] = plate.y;
    j["width"] = plate.width;
    j["height"] = plate.height;
    j["color"] = plate.color;
    j["text"] = plate.text;
    j["box"] = json{{"x", plate.box.x},
                    {"y", plate.box.y},
                    {"width", plate.box.width},
                    {"height", plate.box.height},
                    {"score", tidy(plate.box.score)},
                    {"class", plate.box.class_}};
    j["score"] = tidy(plate.score);
    j["charScores"] = featureToJson(plate.charScores);
    j["minCharScore"] = tidy(plate.minCharScore);
    j["valid"] = plate.valid;
    j["rawText"] = plate.rawText;
    j["corrected"] = plate.corrected;
    if (plate.regionScore >= 0) {
        j["regionScore"] = tidy(plate.regionScore);
    }
    if (withCandidates) {
        json list = json::array();
        for (const PlateCandidate& c : plate.candidates) {
            list.push_back(json{{"text", c.text}, {"score", tidy(c.score)}, {"valid", c.valid}});
        }
        j["candidates"] = std::move(list);
    }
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

json recordHead(const std::string& source, long frame, double time, const std::string& wallTime,
                int width, int height) {
    json r;
    r["source"] = source;
    r["frame"] = frame;
    if (std::isfinite(time)) {
        // Microseconds are finer than any frame interval; more digits would only be noise.
        r["time"] = std::round(time * 1e6) / 1e6;
    }
    if (!wallTime.empty()) {
        r["wallTime"] = wallTime;
    }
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

namespace {

// Appends the shortest decimal form of a number: a value that is a float's shortest form
// (as tidy makes them) is written from the float itself, any other double from the double.
// Not finite: null, as JSON has no NaN.
void writeNumber(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    const float f = static_cast<float>(v);
    const bool fromFloat = std::isfinite(f) && (tidy(f) == v || static_cast<double>(f) == v);
    const std::to_chars_result res = fromFloat ? std::to_chars(buf, buf + sizeof(buf), f)
                                               : std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, res.ptr);
    // A whole number stays a float for readers that tell the two apart.
    if (std::find_if(buf, res.ptr, [](char c) { return c == '.' || c == 'e' || c == 'n'; }) ==
        res.ptr) {
        out += ".0";
    }
}

void writeString(std::string& out, const std::string& s) {
    out += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

void writeValue(std::string& out, const json& j) {
    char buf[32];
    switch (j.type()) {
        case json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = j.begin(); it != j.end(); ++it) {
                if (!first) {
                    out += ',';
                }
                first = false;
                writeString(out, it.key());
                out += ':';
                writeValue(out, it.value());
            }
            out += '}';
            break;
        }
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const json& e : j) {
                if (!first) {
                    out += ',';
                }
                first = false;
                writeValue(out, e);
            }
            out += ']';
            break;
        }
        case json::value_t::string:
            writeString(out, j.get_ref<const std::string&>());
            break;
        case json::value_t::number_float:
            writeNumber(out, j.get<double>());
            break;
        case json::value_t::number_integer: {
            const auto res = std::to_chars(buf, buf + sizeof(buf), j.get<int64_t>());
            out.append(buf, res.ptr);
            break;
        }
        case json::value_t::number_unsigned: {
            const auto res = std::to_chars(buf, buf + sizeof(buf), j.get<uint64_t>());
            out.append(buf, res.ptr);
            break;
        }
        case json::value_t::boolean:
            out += j.get<bool>() ? "true" : "false";
            break;
        default:  // null, and the binary and discarded kinds that records never hold
            out += "null";
            break;
    }
}

}  // namespace

std::string dumpLine(const json& j) {
    std::string out;
    writeValue(out, j);
    return out;
}

}  // namespace cli
}  // namespace quarrow
