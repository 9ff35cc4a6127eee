#include "readable.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace quarrow {
namespace cli {

namespace {

std::string number(double v, const char* format) {
    char text[64];
    std::snprintf(text, sizeof(text), format, v);
    return text;
}

const json* field(const json& j, const char* key) {
    if (!j.is_object()) {
        return nullptr;
    }
    const auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

std::string labelOf(const json& j, const char* key) {
    const json* f = field(j, key);
    return f != nullptr && f->is_object() ? stringField(*f, "label") : std::string();
}

void append(std::string& line, const std::string& word) {
    if (!word.empty()) {
        line += (line.empty() ? "" : " ") + word;
    }
}

// "皖QD3992B" for a valid read, "YB浙0B23 (not valid)" for another; "" for no text.
std::string plateWords(const json& plate) {
    const std::string text = stringField(plate, "text");
    if (text.empty()) {
        return "";
    }
    const json* valid = field(plate, "valid");
    return valid != nullptr && valid->is_boolean() && !valid->get<bool>() ? text + " (not valid)"
                                                                          : text;
}

const json* array(const json& j, const char* key) {
    const json* f = field(j, key);
    return f != nullptr && f->is_array() ? f : nullptr;
}

// One box of detect, scan or analyze: label, colour, type, plates, score.
std::string vehicleWords(const json& v) {
    std::string words;
    append(words, stringField(v, "label"));
    append(words, labelOf(v, "color"));
    append(words, labelOf(v, "type"));
    if (const json* plates = array(v, "plates")) {
        for (const json& p : *plates) {
            append(words, plateWords(p));
        }
    }
    if (const json* track = field(v, "track"); track != nullptr && track->is_number_integer()) {
        append(words, "#" + std::to_string(track->get<long long>()));
    }
    append(words, percent(v.value("score", json())));
    return words;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string s;
    for (const std::string& p : parts) {
        s += (s.empty() ? "" : "  | ") + p;
    }
    return s;
}

std::string trackLine(const json& r) {
    std::string line = stringField(r, "source") + "  track " + std::to_string(intField(r, "track"));
    const json* first = field(r, "firstTime");
    const json* last = field(r, "lastTime");
    if (first != nullptr && last != nullptr && first->is_number() && last->is_number()) {
        line += "  " + number(first->get<double>(), "%.1f") + "–" +
                number(last->get<double>(), "%.1f") + " s";
    }
    line += "  " + std::to_string(intField(r, "hits")) + " frames ";
    std::string words;
    append(words, labelOf(r, "label"));
    append(words, labelOf(r, "color"));
    append(words, labelOf(r, "type"));
    if (const json* plate = field(r, "plate"); plate != nullptr && plate->is_object()) {
        append(words, stringField(*plate, "text"));
    }
    return line + " " + words;
}

}  // namespace

std::string percent(const json& score) {
    if (!score.is_number()) {
        return "";
    }
    const double v = score.get<double>();
    if (!std::isfinite(v)) {
        return "";
    }
    // Cut at the whole percent; the small allowance keeps 0.29 (stored as 0.28999...) 29.
    const double cut = std::floor(std::min(std::max(v, 0.0), 1.0) * 100.0 + 1e-6);
    return number(cut, "%.0f") + "%";
}

std::string readableLine(const json& record) {
    if (!record.is_object() || !record.contains("source")) {
        return "";
    }
    if (const json* track = field(record, "track"); track != nullptr && track->is_number()) {
        return trackLine(record);
    }
    std::string line = stringField(record, "source");
    const json* time = field(record, "time");
    if (time != nullptr && time->is_number()) {
        line += " #" + std::to_string(intField(record, "frame")) + " " +
                number(time->get<double>(), "%.2f") + " s";
    }
    std::string body;
    bool known = false;
    for (const char* key : {"vehicles", "parts"}) {
        if (const json* boxes = array(record, key)) {
            known = true;
            std::vector<std::string> parts;
            for (const json& v : *boxes) {
                parts.push_back(vehicleWords(v));
            }
            body = parts.empty() ? std::string(key[0] == 'v' ? "no vehicle" : "nothing found")
                                 : joined(parts);
        }
    }
    if (const json* plates = array(record, "plates")) {
        known = true;
        std::vector<std::string> parts;
        for (const json& p : *plates) {
            std::string words = "plate";
            append(words, stringField(p, "color"));
            append(words, plateWords(p));
            append(words, percent(p.value("score", json())));
            parts.push_back(words);
        }
        body = parts.empty() ? "no plate" : joined(parts);
    }
    for (const char* key : {"color", "type"}) {
        if (const json* c = field(record, key); c != nullptr && c->is_object()) {
            known = true;
            append(body, stringField(*c, "label") + " " + percent(c->value("score", json())));
        }
    }
    if (const json* f = array(record, "feature")) {
        known = true;
        append(body, "feature of " + std::to_string(f->size()) + " values");
    }
    if (!known) {
        return "";
    }
    line += "  " + body;
    if (const json* ms = field(record, "timeMs"); ms != nullptr && ms->is_number()) {
        line += "  (" + number(ms->get<double>(), "%.0f") + " ms)";
    }
    return line;
}

void RunSummary::add(const json& record) {
    if (!record.is_object()) {
        return;
    }
    if (const json* track = field(record, "track"); track != nullptr && track->is_number()) {
        ++m_tracks;
        return;
    }
    ++m_records;
    m_sources.insert(stringField(record, "source"));
    m_anyFrame = m_anyFrame || field(record, "time") != nullptr;
    auto countPlates = [this](const json& plates) {
        for (const json& p : plates) {
            ++m_plates;
            const json* valid = field(p, "valid");
            m_valid += valid != nullptr && valid->is_boolean() && valid->get<bool>() ? 1 : 0;
        }
    };
    for (const char* key : {"vehicles", "parts"}) {
        if (const json* boxes = array(record, key)) {
            (key[0] == 'v' ? m_vehicles : m_parts) += boxes->size();
            m_anyBoxes = true;
            for (const json& v : *boxes) {
                if (const json* plates = array(v, "plates")) {
                    countPlates(*plates);
                }
            }
        }
    }
    if (const json* plates = array(record, "plates")) {
        countPlates(*plates);
    }
}

std::string RunSummary::text(double seconds, const std::string& drawDir) const {
    auto count = [](size_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::string s;
    if (m_anyFrame) {
        s = count(m_records, "frame", "frames") + " of " +
            count(m_sources.size(), "input", "inputs");
    } else {
        s = count(m_records, "image", "images");
    }
    if (m_anyBoxes) {
        s += ", " + (m_parts > 0 && m_vehicles == 0 ? count(m_parts, "part", "parts")
                                                    : count(m_vehicles, "vehicle", "vehicles"));
    }
    if (m_plates > 0) {
        s += ", " + count(m_plates, "plate", "plates") + " (" + std::to_string(m_valid) + " valid)";
    }
    if (m_tracks > 0) {
        s += ", " + count(m_tracks, "track", "tracks");
    }
    s += " in " + number(seconds, "%.1f") + " s";
    if (!drawDir.empty()) {
        s += "; annotated copies in " + drawDir;
    }
    return s;
}

}  // namespace cli
}  // namespace quarrow
