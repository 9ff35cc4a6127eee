#include <quarrow/events/vehicle_events.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quarrow {

namespace {

constexpr size_t kMaxSamples = 256;
constexpr size_t kMaxVisits = 16;
constexpr double kPi = 3.14159265358979323846;

EventPoint bottomCentre(const ObjBox& b) {
    return {b.x + b.width / 2.0, static_cast<double>(b.y) + b.height};
}

double dist(const EventPoint& a, const EventPoint& b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

bool inside(const std::vector<EventPoint>& poly, const EventPoint& p) {
    bool in = false;
    for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
        const EventPoint& a = poly[i];
        const EventPoint& b = poly[j];
        if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) {
            in = !in;
        }
    }
    return in;
}

// Signed distance of p from the line through a and b: positive on its right, seen from a
// towards b on the picture (y grows downwards).
double sideOf(const EventLine& l, const EventPoint& p) {
    const double dx = l.b.x - l.a.x, dy = l.b.y - l.a.y;
    return (dx * (p.y - l.a.y) - dy * (p.x - l.a.x)) / std::hypot(dx, dy);
}

// Whether the move from p to q passes the segment a-b (its ends included).
bool crossesSegment(const EventLine& l, const EventPoint& p, const EventPoint& q) {
    const double rx = q.x - p.x, ry = q.y - p.y, sx = l.b.x - l.a.x, sy = l.b.y - l.a.y;
    const double den = rx * sy - ry * sx;
    if (den == 0) {
        return false;
    }
    const double u = ((l.a.x - p.x) * ry - (l.a.y - p.y) * rx) / den;  // along the segment
    return u >= 0 && u <= 1;
}

const char* compass(double bearing) {
    static const char* const kWords[] = {"north", "northeast", "east", "southeast",
                                         "south", "southwest", "west", "northwest"};
    return kWords[static_cast<int>(std::floor(bearing / 45.0 + 0.5)) % 8];
}

void vote(std::map<std::string, std::pair<double, int>>& votes, const std::string& label,
          float score) {
    if (label.empty()) {
        return;
    }
    auto& v = votes[label];
    v.first += std::isfinite(score) && score > 0 ? score : 0.0;
    ++v.second;
}

TrackVote winner(const std::map<std::string, std::pair<double, int>>& votes) {
    TrackVote w;
    double total = 0.0, best = -1.0;
    for (const auto& [label, v] : votes) {
        total += v.first;
        if (v.first > best) {
            best = v.first;
            w.label = label;
            w.votes = v.second;
        }
    }
    w.share = total > 0 ? best / total : 0.0;
    return w;
}

bool finiteNonNegative(double v) {
    return std::isfinite(v) && v >= 0;
}

}  // namespace

VehicleEvents::VehicleEvents(const EventOptions& options, const std::vector<EventZone>& zones,
                             const std::vector<EventLine>& lines, const WatchList& watchList)
    : m_options(options), m_zones(zones), m_lines(lines), m_watch(watchList) {
    for (const EventZone& z : m_zones) {
        const std::string what = "zone '" + z.name + "': ";
        if (z.polygon.size() < 3) {
            throw std::invalid_argument(what + "a polygon needs at least three corners");
        }
        for (const EventPoint& p : z.polygon) {
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
                throw std::invalid_argument(what + "a corner is not a finite point");
            }
        }
        if (z.entryFrames < 1 || z.exitFrames < 1 || !finiteNonNegative(z.loiterSeconds)) {
            throw std::invalid_argument(
                what + "entryFrames and exitFrames must be 1 or more, loiterSeconds 0 or more");
        }
    }
    for (const EventLine& l : m_lines) {
        const std::string what = "line '" + l.name + "': ";
        if (!std::isfinite(l.a.x) || !std::isfinite(l.a.y) || !std::isfinite(l.b.x) ||
            !std::isfinite(l.b.y) || (l.a.x == l.b.x && l.a.y == l.b.y)) {
            throw std::invalid_argument(what + "give two different finite points");
        }
        if (l.direction != "both" && l.direction != "forward" && l.direction != "backward") {
            throw std::invalid_argument(what + "direction must be both, forward or backward");
        }
        if (!finiteNonNegative(l.minTravel) || !finiteNonNegative(l.hysteresis)) {
            throw std::invalid_argument(what + "minTravel and hysteresis must be 0 or more");
        }
    }
    const EventOptions& o = m_options;
    if (!finiteNonNegative(o.updateInterval) || !finiteNonNegative(o.parkedSeconds) ||
        !finiteNonNegative(o.parkedDistance) || !finiteNonNegative(o.directionMinTravel) ||
        !(o.speedWindow > 0 && std::isfinite(o.speedWindow)) ||
        !finiteNonNegative(o.countsInterval) || o.readablePlateWidth < 0) {
        throw std::invalid_argument("event options: times and distances must be 0 or more");
    }
}

void VehicleEvents::setSnapshot(int track, const std::string& snapshot,
                                const std::string& plateCrop) {
    const auto it = m_tracks.find(track);
    if (it != m_tracks.end()) {
        it->second.snapshot = snapshot;
        it->second.plateCrop = plateCrop;
    }
}

void VehicleEvents::observe(State& s, long frame, double time, const TrackDetection& d,
                            size_t index, std::vector<SnapshotRequest>& snapshots) {
    const EventOptions& o = m_options;
    s.lastFrame = frame;
    s.lastTime = time;
    s.box = d.box;
    vote(s.labels, d.box.label, d.box.score);
    vote(s.colors, d.color, d.colorScore);
    vote(s.types, d.type, d.typeScore);
    if (!d.plateText.empty()) {
        s.plate.add(d.plateText, d.plateColor, d.plateCharScores);
        const ConsensusPlate p = s.plate.result();
        if (p.text != s.plateText) {
            s.plateText = p.text;
            s.pending.push_back("plate");
            if (m_watch.size() > 0) {
                std::vector<std::string> texts = {p.text};
                for (const PlateCandidateSupport& c : p.candidates) {
                    texts.push_back(c.text);
                }
                WatchMatch m;
                if (m_watch.match(texts, m) && (!s.watched || m.distance < s.watch.distance)) {
                    s.watched = true;
                    s.watch = m;
                    s.pending.push_back("watch");
                }
            }
        }
    }
    // The best view: a readable plate first, then any plate, then the detector's score.
    const bool readable = !d.plateText.empty() && d.plateBox.width >= o.readablePlateWidth;
    const int tier = readable ? 2 : (!d.plateText.empty() ? 1 : 0);
    double score = d.box.score;
    if (tier > 0) {
        const float low = d.plateCharScores.empty() ? 1.0f
                                                    : *std::min_element(d.plateCharScores.begin(),
                                                                        d.plateCharScores.end());
        score = static_cast<double>(d.plateScore) * low;
    }
    if (std::isfinite(score) &&
        (tier > s.bestTier || (tier == s.bestTier && score > s.bestScore))) {
        s.bestTier = tier;
        s.bestScore = score;
        s.bestFrame = frame;
        snapshots.push_back({0, index});  // the caller's loop names the track
    }

    const EventPoint p = bottomCentre(d.box);
    s.recent.push_back({time, p.x, p.y});
    while (s.recent.size() > kMaxSamples ||
           (s.recent.size() > 2 && time - s.recent[1].time >= o.speedWindow)) {
        s.recent.erase(s.recent.begin());
    }
    if (dist(p, s.anchor) > o.parkedDistance * std::max(1, d.box.height)) {
        s.anchor = p;
        s.anchorTime = time;
        if (s.parked) {
            s.parked = false;
            s.pending.push_back("parked");
        }
    } else if (!s.parked && o.parkedSeconds > 0 && time - s.anchorTime >= o.parkedSeconds) {
        s.parked = true;
        s.pending.push_back("parked");
    }

    for (size_t z = 0; z < m_zones.size(); ++z) {
        const EventZone& zone = m_zones[z];
        ZoneState& zs = s.zoneStates[z];
        const bool in = inside(zone.polygon, p);
        if (in == zs.inside) {
            zs.run = 0;
        } else {
            if (zs.run == 0) {
                zs.runStart = time;
            }
            ++zs.run;
            if (zs.run >= (in ? zone.entryFrames : zone.exitFrames)) {
                zs.inside = in;
                zs.run = 0;
                if (in) {
                    if (s.zones.size() >= kMaxVisits) {
                        s.zones.erase(s.zones.begin());
                        for (ZoneState& other : s.zoneStates) {
                            other.visit -= other.visit >= 0 ? 1 : 0;
                        }
                    }
                    s.zones.push_back({zone.name, zs.runStart, -1.0, false});
                    zs.visit = static_cast<int>(s.zones.size()) - 1;
                } else if (zs.visit >= 0) {
                    s.zones[static_cast<size_t>(zs.visit)].left = zs.runStart;
                    zs.visit = -1;
                }
                s.pending.push_back("zone");
            }
        }
        if (zs.inside && zs.visit >= 0 && zone.loiterSeconds > 0) {
            ZoneVisit& v = s.zones[static_cast<size_t>(zs.visit)];
            if (!v.loitering && time - v.entered >= zone.loiterSeconds) {
                v.loitering = true;
                s.pending.push_back("zone");
            }
        }
    }

    const std::string label = winner(s.labels).label;
    for (size_t l = 0; l < m_lines.size(); ++l) {
        const EventLine& line = m_lines[l];
        LineState& ls = s.lineStates[l];
        const double side = sideOf(line, p);
        const int now = side >= line.hysteresis && side > 0    ? 1
                        : side <= -line.hysteresis && side < 0 ? -1
                                                               : 0;
        if (now == 0) {
            continue;
        }
        if (ls.side != 0 && now != ls.side && dist(ls.at, p) >= line.minTravel &&
            crossesSegment(line, ls.at, p)) {
            const bool forward = now > 0;
            const char* dir = forward ? "forward" : "backward";
            if ((line.direction == "both" || line.direction == dir) &&
                !ls.counted[forward ? 0 : 1]) {
                ls.counted[forward ? 0 : 1] = true;
                s.crossings.push_back({line.name, dir, time, frame});
                ++m_counts[line.name + '\t' + label + '\t' + dir];
                s.pending.push_back("line");
            }
        }
        ls.side = now;
        ls.at = p;
    }
}

VehicleEvent VehicleEvents::makeEvent(State& s, const std::string& event, long frame,
                                      double time) const {
    VehicleEvent e;
    e.event = event;
    e.source = m_source;
    e.sequence = s.sequence++;
    e.frame = frame;
    e.time = time;
    e.firstFrame = s.firstFrame;
    e.firstTime = s.firstTime;
    e.lastFrame = s.lastFrame;
    e.lastTime = s.lastTime;
    e.box = s.box;
    e.plate = s.plate.result();
    e.label = winner(s.labels);
    e.color = winner(s.colors);
    e.type = winner(s.types);
    const EventPoint last = bottomCentre(s.box);
    if (dist(last, s.first) >= m_options.directionMinTravel) {
        e.moving = true;
        double b = std::atan2(last.x - s.first.x, s.first.y - last.y) * 180.0 / kPi;
        b = b < 0 ? b + 360.0 : b;
        e.bearing = std::round(b * 10.0) / 10.0;
        e.direction = compass(e.bearing);
    }
    if (s.recent.size() >= 2) {
        const Sample& a = s.recent.front();
        const Sample& b = s.recent.back();
        e.speed = b.time > a.time ? std::hypot(b.x - a.x, b.y - a.y) / (b.time - a.time) : 0.0;
    }
    e.dwell = s.lastTime - s.firstTime;
    e.parked = s.parked;
    e.zones = s.zones;
    e.crossings = s.crossings;
    e.watched = s.watched;
    e.watch = s.watch;
    e.bestFrame = s.bestFrame;
    e.snapshot = s.snapshot;
    e.plateCrop = s.plateCrop;
    return e;
}

void VehicleEvents::update(const std::string& source, long frame, double time,
                           const std::vector<TrackDetection>& detections,
                           const std::vector<int>& ids, const std::vector<TrackRecord>& ended,
                           std::vector<VehicleEvent>& events, std::vector<EventCounts>& counts,
                           std::vector<SnapshotRequest>& snapshots) {
    if (ids.size() != detections.size()) {
        throw std::invalid_argument("VehicleEvents::update: one id per detection");
    }
    events.clear();
    counts.clear();
    snapshots.clear();
    m_source = source;
    for (size_t d = 0; d < detections.size(); ++d) {
        if (ids[d] == 0) {
            continue;  // not (yet) a confirmed track: never counted
        }
        auto it = m_tracks.find(ids[d]);
        const bool fresh = it == m_tracks.end();
        if (fresh) {
            it = m_tracks.emplace(ids[d], State()).first;
            State& s = it->second;
            s.firstFrame = frame;
            s.firstTime = time;
            s.first = bottomCentre(detections[d].box);
            s.anchor = s.first;
            s.anchorTime = time;
            s.zoneStates.resize(m_zones.size());
            s.lineStates.resize(m_lines.size());
            s.plate = PlateVote(m_options.plateCandidates);
        }
        State& s = it->second;
        const size_t before = snapshots.size();
        observe(s, frame, time, detections[d], d, snapshots);
        for (size_t k = before; k < snapshots.size(); ++k) {
            snapshots[k].track = ids[d];
        }
        const bool hasPlate = !s.plate.empty();
        if (!s.announced && (!m_options.plateOnly || hasPlate)) {
            s.announced = true;
            s.pending.clear();
            s.lastUpdate = time;
            VehicleEvent e = makeEvent(s, "new", frame, time);
            e.track = ids[d];
            if (!m_options.endOnly) {
                events.push_back(std::move(e));
            }
        } else if (s.announced && !s.pending.empty() &&
                   time - s.lastUpdate >= m_options.updateInterval) {
            VehicleEvent e = makeEvent(s, "update", frame, time);
            e.track = ids[d];
            std::vector<std::string> reasons;
            for (const std::string& r : s.pending) {
                if (std::find(reasons.begin(), reasons.end(), r) == reasons.end()) {
                    reasons.push_back(r);
                }
            }
            e.reasons = reasons;
            s.pending.clear();
            s.lastUpdate = time;
            if (!m_options.endOnly) {
                events.push_back(std::move(e));
            }
        }
    }
    for (const TrackRecord& r : ended) {
        endTrack(r, events);
    }
    for (VehicleEvent& e : events) {
        e.id = e.source + ":" + std::to_string(e.track) + ":" + std::to_string(e.sequence);
    }
    if (m_lastCounts < 0) {
        m_lastCounts = time;
    } else if (m_options.countsInterval > 0 && time - m_lastCounts >= m_options.countsInterval) {
        m_lastCounts = time;
        counts.push_back(countsNow(source, time));
    }
}

void VehicleEvents::endTrack(const TrackRecord& r, std::vector<VehicleEvent>& events) {
    const auto it = m_tracks.find(r.id);
    if (it == m_tracks.end()) {
        return;
    }
    State& s = it->second;
    if (s.announced) {
        VehicleEvent e = makeEvent(s, "end", s.lastFrame, s.lastTime);
        e.track = r.id;
        e.firstFrame = std::min(e.firstFrame, r.firstFrame);
        e.firstTime = std::min(e.firstTime, r.firstTime);
        e.dwell = e.lastTime - e.firstTime;
        e.reasons = s.pending;
        e.id = e.source + ":" + std::to_string(e.track) + ":" + std::to_string(e.sequence);
        events.push_back(std::move(e));
    }
    m_tracks.erase(it);
}

void VehicleEvents::finish(const std::string& source, const std::vector<TrackRecord>& ended,
                           std::vector<VehicleEvent>& events, std::vector<EventCounts>& counts) {
    events.clear();
    counts.clear();
    m_source = source;
    double last = 0.0;
    for (const TrackRecord& r : ended) {
        last = std::max(last, r.lastTime);
        endTrack(r, events);
    }
    for (auto& [id, s] : m_tracks) {
        last = std::max(last, s.lastTime);
    }
    m_tracks.clear();
    if (!m_lines.empty()) {
        counts.push_back(countsNow(source, last));
    }
    m_lastCounts = -1.0;
}

EventCounts VehicleEvents::countsNow(const std::string& source, double time) const {
    EventCounts c;
    c.source = source;
    c.time = time;
    for (const auto& [key, n] : m_counts) {
        const size_t t1 = key.find('\t'), t2 = key.find('\t', t1 + 1);
        c.lines.push_back(
            {key.substr(0, t1), key.substr(t1 + 1, t2 - t1 - 1), key.substr(t2 + 1), n});
    }
    return c;
}

}  // namespace quarrow
