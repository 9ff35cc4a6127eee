#include <quarrow/track/vehicle_tracker.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace quarrow {

namespace {

// Motion filter gains (alpha-beta on box centre and size, per frame of the source).
constexpr double kPositionGain = 0.7;
constexpr double kVelocityGain = 0.3;
// Weight of the past in the feature used for matching (a running mean of unit features).
constexpr double kFeatureMomentum = 0.9;
// Plate reads kept per track for its vote (the first ones).
constexpr size_t kMaxPlateReads = 1000;

struct Box {
    double x1, y1, x2, y2;
};

double intersection(const Box& a, const Box& b) {
    const double w = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
    const double h = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
    return w > 0 && h > 0 ? w * h : 0.0;
}

double iou(const Box& a, const Box& b) {
    const double inter = intersection(a, b);
    if (!(inter > 0)) {
        return 0.0;
    }
    const double uni = (a.x2 - a.x1) * (a.y2 - a.y1) + (b.x2 - b.x1) * (b.y2 - b.y1) - inter;
    return uni > 0 ? inter / uni : 0.0;
}

// The overlap of a detection d with a predicted box p: IoU, or with partial the share of d
// inside p when d looks like the visible part of p's vehicle (about its height, from a
// third of its width up to all of it).
double overlapOf(const Box& p, const Box& d, bool partial) {
    const double v = iou(p, d);
    if (!partial) {
        return v;
    }
    const double pw = p.x2 - p.x1, ph = p.y2 - p.y1, dw = d.x2 - d.x1, dh = d.y2 - d.y1;
    if (!(dw > 0) || !(dh > 0) || dh < 0.7 * ph || dh > 1.3 * ph || dw < pw / 3 || dw > pw) {
        return v;
    }
    return std::max(v, intersection(p, d) / (dw * dh));
}

Box boxOf(const ObjBox& b) {
    return {static_cast<double>(b.x), static_cast<double>(b.y), static_cast<double>(b.x) + b.width,
            static_cast<double>(b.y) + b.height};
}

// The feature scaled to unit length; empty when it has no length or a non-finite entry.
std::vector<float> unit(const std::vector<float>& f) {
    double sum = 0.0;
    for (float v : f) {
        sum += static_cast<double>(v) * v;
    }
    const double norm = std::sqrt(sum);
    if (!(norm > 0) || !std::isfinite(norm)) {
        return {};
    }
    std::vector<float> u(f.size());
    for (size_t i = 0; i < f.size(); ++i) {
        u[i] = static_cast<float>(f[i] / norm);
    }
    return u;
}

// Euclidean distance of two unit vectors of the same length.
double distance(const std::vector<float>& a, const std::vector<float>& b) {
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    return std::sqrt(sum);
}

struct VoteEntry {
    std::string label;
    double weight = 0.0;
    int count = 0;
};

void addVote(std::vector<VoteEntry>& votes, const std::string& label, float score) {
    if (label.empty()) {
        return;
    }
    const double w = std::isfinite(score) && score > 0 ? score : 0.0;
    for (VoteEntry& e : votes) {
        if (e.label == label) {
            e.weight += w;
            ++e.count;
            return;
        }
    }
    votes.push_back({label, w, 1});
}

// The entry with the largest summed score; ties by count, then by first seen.
TrackVote winner(const std::vector<VoteEntry>& votes) {
    TrackVote v;
    const VoteEntry* best = nullptr;
    double total = 0.0;
    for (const VoteEntry& e : votes) {
        total += e.weight;
        if (best == nullptr || e.weight > best->weight ||
            (e.weight == best->weight && e.count > best->count)) {
            best = &e;
        }
    }
    if (best != nullptr) {
        v.label = best->label;
        v.share = total > 0 ? best->weight / total : 0.0;
        v.votes = best->count;
    }
    return v;
}

}  // namespace

struct VehicleTracker::Track {
    int id = 0;  // 0 until confirmed
    bool lost = false;
    int hits = 0;
    long firstFrame = 0;
    long lastFrame = 0;
    double firstTime = 0.0;
    double lastTime = 0.0;
    // Centre and size at lastFrame, with their change per frame.
    double cx = 0, cy = 0, w = 0, h = 0;
    double vx = 0, vy = 0, vw = 0, vh = 0;
    Box predicted{0, 0, 0, 0};  // for the frame being associated
    // The last confident observation (centre, size, frame), for the re-update.
    double ox = 0, oy = 0;
    long obsFrame = 0;
    // Until confirmed: the hits so far (frame, detection index).
    std::vector<std::pair<long, size_t>> earlyHits;
    std::vector<float> matchFeature;  // unit length, or empty
    std::vector<double> featureSum;
    int featureCount = 0;
    ObjBox best;
    long bestFrame = 0;
    std::vector<VoteEntry> labels, colors, types;
    std::vector<std::string> plateTexts, plateColors;
};

VehicleTracker::VehicleTracker(const TrackerOptions& options) : m_options(options) {}

VehicleTracker::~VehicleTracker() = default;

size_t VehicleTracker::activeTracks() const {
    return static_cast<size_t>(
        std::count_if(m_tracks.begin(), m_tracks.end(), [](const Track& t) { return t.id != 0; }));
}

void VehicleTracker::predict(long frame) {
    for (Track& t : m_tracks) {
        const double dt = static_cast<double>(frame - t.lastFrame);
        const double cx = t.cx + t.vx * dt;
        const double cy = t.cy + t.vy * dt;
        // A lost track keeps its size: its last boxes were often a vehicle going out of
        // sight, and their shrinking, carried on, would leave no box to match.
        const double w = t.lost ? t.w : std::max(1.0, t.w + t.vw * dt);
        const double h = t.lost ? t.h : std::max(1.0, t.h + t.vh * dt);
        t.predicted = {cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
    }
}

void VehicleTracker::associate(const std::vector<TrackDetection>& detections,
                               std::vector<int>& trackOf) {
    const TrackerOptions& o = m_options;
    trackOf.assign(detections.size(), -1);
    std::vector<std::vector<float>> features(detections.size());
    std::vector<size_t> high, low;
    for (size_t d = 0; d < detections.size(); ++d) {
        const float s = detections[d].box.score;
        if (s >= o.highScore) {
            high.push_back(d);
        } else if (s >= o.lowScore) {
            low.push_back(d);
        }
        features[d] = unit(detections[d].feature);
    }
    std::vector<char> trackTaken(m_tracks.size(), 0);
    const double forbidden = std::numeric_limits<double>::infinity();

    // Cost of giving detection d to track t, or infinity. reid lets a lost track take a
    // detection it no longer overlaps when their features are close enough.
    auto pairCost = [&](const Track& t, size_t d, double minIou, bool useFeatures, bool reid,
                        bool partial) {
        const double overlap = overlapOf(t.predicted, boxOf(detections[d].box), partial);
        const bool haveFeatures =
            useFeatures && !t.matchFeature.empty() && t.matchFeature.size() == features[d].size();
        const double fd = haveFeatures ? distance(t.matchFeature, features[d]) : 0.0;
        if (haveFeatures && fd > o.maxFeatureDistance) {
            return forbidden;
        }
        if (overlap >= minIou && overlap > 0) {
            return haveFeatures ? (1 - o.featureWeight) * (1 - overlap) + o.featureWeight * fd / 2
                                : 1 - overlap;
        }
        if (reid && haveFeatures && fd <= o.reidDistance) {
            return 1 + fd / 2;  // after every overlapping pair
        }
        return forbidden;
    };
    auto stage = [&](const std::vector<size_t>& tracks, std::vector<size_t>& dets, double minIou,
                     bool useFeatures, bool reidForLost, bool partial) {
        if (tracks.empty() || dets.empty()) {
            return;
        }
        std::vector<double> cost(tracks.size() * dets.size());
        for (size_t i = 0; i < tracks.size(); ++i) {
            const Track& t = m_tracks[tracks[i]];
            for (size_t j = 0; j < dets.size(); ++j) {
                cost[i * dets.size() + j] =
                    pairCost(t, dets[j], minIou, useFeatures, reidForLost && t.lost, partial);
            }
        }
        const std::vector<int> match = solveAssignment(cost, tracks.size(), dets.size());
        std::vector<char> detTaken(dets.size(), 0);
        for (size_t i = 0; i < tracks.size(); ++i) {
            if (match[i] >= 0) {
                const auto j = static_cast<size_t>(match[i]);
                trackOf[dets[j]] = static_cast<int>(tracks[i]);
                trackTaken[tracks[i]] = 1;
                detTaken[j] = 1;
            }
        }
        std::vector<size_t> rest;
        for (size_t j = 0; j < dets.size(); ++j) {
            if (!detTaken[j]) {
                rest.push_back(dets[j]);
            }
        }
        dets.swap(rest);
    };

    // 1: confident detections with every confirmed track, followed or lost.
    std::vector<size_t> confirmed;
    for (size_t t = 0; t < m_tracks.size(); ++t) {
        if (m_tracks[t].id != 0) {
            confirmed.push_back(t);
        }
    }
    stage(confirmed, high, o.matchIou, true, true, false);
    // 2: weak detections with the tracks followed up to the last frame (or lost only
    // lately) that are still free, by overlap alone: a weak box is often a vehicle partly
    // hidden or blurred.
    std::vector<size_t> followed;
    for (size_t t : confirmed) {
        const Track& tr = m_tracks[t];
        if (!trackTaken[t] && (!tr.lost || m_lastFrame - tr.lastFrame <= o.weakLostFrames + 1)) {
            followed.push_back(t);
        }
    }
    stage(followed, low, o.lowMatchIou, false, false, o.weakPartialMatch);
    // 3: the remaining confident detections with the tracks not yet confirmed.
    std::vector<size_t> tentative;
    for (size_t t = 0; t < m_tracks.size(); ++t) {
        if (m_tracks[t].id == 0) {
            tentative.push_back(t);
        }
    }
    stage(tentative, high, o.newMatchIou, true, false, false);
}

void VehicleTracker::addHit(Track& t, long frame, double time, const TrackDetection& d,
                            size_t index, bool weak) {
    const Box b = boxOf(d.box);
    const double cx = (b.x1 + b.x2) / 2, cy = (b.y1 + b.y2) / 2;
    const double w = b.x2 - b.x1, h = b.y2 - b.y1;
    const bool refound = t.lost || (t.hits > 0 && frame - t.obsFrame > 1);
    if (t.hits == 0) {
        t.cx = cx;
        t.cy = cy;
        t.w = w;
        t.h = h;
        t.firstFrame = frame;
        t.firstTime = time;
    } else {
        const double dt = static_cast<double>(frame - t.lastFrame);
        const double px = (t.predicted.x1 + t.predicted.x2) / 2;
        const double py = (t.predicted.y1 + t.predicted.y2) / 2;
        const double pw = t.predicted.x2 - t.predicted.x1;
        const double ph = t.predicted.y2 - t.predicted.y1;
        if (t.hits == 1) {
            // The second hit gives the first velocity.
            t.vx = (cx - t.cx) / dt;
            t.vy = (cy - t.cy) / dt;
            t.vw = (w - t.w) / dt;
            t.vh = (h - t.h) / dt;
            t.cx = cx;
            t.cy = cy;
            t.w = w;
            t.h = h;
        } else if (weak) {
            // A weak box moves the centre; the velocity and the size are the track's own.
            t.cx = px + kPositionGain * (cx - px);
            t.cy = py + kPositionGain * (cy - py);
            t.w = pw;
            t.h = ph;
            t.vw *= m_options.sizeVelocityDamping;
            t.vh *= m_options.sizeVelocityDamping;
        } else if (refound && m_options.observationReupdate) {
            // Back after frames without a confident box: the motion from the last confident
            // observation to this one, not the prediction that drifted meanwhile.
            const double odt = static_cast<double>(frame - t.obsFrame);
            t.vx = (cx - t.ox) / odt;
            t.vy = (cy - t.oy) / odt;
            t.vw = 0;
            t.vh = 0;
            t.cx = cx;
            t.cy = cy;
            t.w = w;
            t.h = h;
        } else {
            t.vx += kVelocityGain * (cx - px) / dt;
            t.vy += kVelocityGain * (cy - py) / dt;
            t.vw += kVelocityGain * (w - pw) / dt;
            t.vh += kVelocityGain * (h - ph) / dt;
            t.cx = px + kPositionGain * (cx - px);
            t.cy = py + kPositionGain * (cy - py);
            t.w = std::max(1.0, pw + kPositionGain * (w - pw));
            t.h = std::max(1.0, ph + kPositionGain * (h - ph));
        }
    }
    if (!weak || t.hits == 0) {
        t.ox = cx;
        t.oy = cy;
        t.obsFrame = frame;
    }
    if (t.id == 0) {
        t.earlyHits.emplace_back(frame, index);
    }
    ++t.hits;
    t.lost = false;
    t.lastFrame = frame;
    t.lastTime = time;
    if (t.hits == 1 || d.box.score > t.best.score) {
        t.best = d.box;
        t.bestFrame = frame;
    }
    const std::vector<float> f = unit(d.feature);
    if (!f.empty() && (t.featureSum.empty() || t.featureSum.size() == f.size())) {
        if (t.featureSum.empty()) {
            t.featureSum.assign(f.size(), 0.0);
            t.matchFeature = f;
        } else {
            std::vector<float> blend(f.size());
            for (size_t i = 0; i < f.size(); ++i) {
                blend[i] = static_cast<float>(kFeatureMomentum * t.matchFeature[i] +
                                              (1 - kFeatureMomentum) * f[i]);
            }
            const std::vector<float> u = unit(blend);
            if (!u.empty()) {
                t.matchFeature = u;
            }
        }
        for (size_t i = 0; i < f.size(); ++i) {
            t.featureSum[i] += f[i];
        }
        ++t.featureCount;
    }
    addVote(t.labels, d.box.label, d.box.score);
    addVote(t.colors, d.color, d.colorScore);
    addVote(t.types, d.type, d.typeScore);
    // A vehicle standing in view for hours would otherwise keep every read.
    if (!d.plateText.empty() && t.plateTexts.size() < kMaxPlateReads) {
        t.plateTexts.push_back(d.plateText);
        t.plateColors.push_back(d.plateColor);
    }
}

void VehicleTracker::update(long frame, double time, const std::vector<TrackDetection>& detections,
                            std::vector<int>& ids, std::vector<TrackRecord>& ended) {
    std::vector<TrackBackfill> backfill;
    update(frame, time, detections, ids, ended, backfill);
}

void VehicleTracker::update(long frame, double time, const std::vector<TrackDetection>& detections,
                            std::vector<int>& ids, std::vector<TrackRecord>& ended,
                            std::vector<TrackBackfill>& backfill) {
    if (m_started && frame <= m_lastFrame) {
        throw std::invalid_argument("VehicleTracker::update: frame " + std::to_string(frame) +
                                    " does not follow frame " + std::to_string(m_lastFrame));
    }
    m_started = true;
    m_lastFrame = frame;
    ended.clear();
    backfill.clear();
    // Tracks whose timeout passed in frames that never came (a gap in the source) end
    // before they can take a detection.
    endTracks(frame - 1, time, false, ended);
    predict(frame);
    std::vector<int> trackOf;
    associate(detections, trackOf);
    std::vector<char> hit(m_tracks.size(), 0);
    for (size_t d = 0; d < detections.size(); ++d) {
        if (trackOf[d] >= 0) {
            hit[static_cast<size_t>(trackOf[d])] = 1;
            addHit(m_tracks[static_cast<size_t>(trackOf[d])], frame, time, detections[d], d,
                   detections[d].box.score < m_options.highScore);
        }
    }
    // Missed tracks: a confirmed one is lost (and keeps its predicted course), one not yet
    // confirmed is dropped.
    std::vector<Track> kept;
    std::vector<int> newIndex(m_tracks.size(), -1);
    for (size_t t = 0; t < m_tracks.size(); ++t) {
        if (!hit[t]) {
            if (m_tracks[t].id == 0) {
                continue;
            }
            m_tracks[t].lost = true;
        }
        newIndex[t] = static_cast<int>(kept.size());
        kept.push_back(std::move(m_tracks[t]));
    }
    m_tracks.swap(kept);
    for (int& t : trackOf) {
        t = t >= 0 ? newIndex[static_cast<size_t>(t)] : -1;
    }
    for (size_t d = 0; d < detections.size(); ++d) {
        if (trackOf[d] < 0 && detections[d].box.score >= m_options.newTrackScore &&
            detections[d].box.score >= m_options.highScore) {
            m_tracks.emplace_back();
            addHit(m_tracks.back(), frame, time, detections[d], d, false);
            trackOf[d] = static_cast<int>(m_tracks.size() - 1);
        }
    }
    for (Track& t : m_tracks) {
        if (t.id == 0 && t.hits >= std::max(1, m_options.minHits)) {
            t.id = m_nextId++;
            TrackBackfill b;
            b.id = t.id;
            b.hits.assign(t.earlyHits.begin(), t.earlyHits.end() - 1);  // all but this frame's
            backfill.push_back(std::move(b));
        }
        if (t.id != 0 && !t.earlyHits.empty()) {
            t.earlyHits.clear();
            t.earlyHits.shrink_to_fit();
        }
    }
    ids.assign(detections.size(), 0);
    for (size_t d = 0; d < detections.size(); ++d) {
        if (trackOf[d] >= 0) {
            ids[d] = m_tracks[static_cast<size_t>(trackOf[d])].id;
        }
    }
    std::vector<TrackRecord> now;
    endTracks(frame, time, true, now);
    ended.insert(ended.end(), now.begin(), now.end());
    std::sort(ended.begin(), ended.end(),
              [](const TrackRecord& a, const TrackRecord& b) { return a.id < b.id; });
}

// Ends the confirmed tracks whose timeout has passed at frame and time: reached, or with
// inclusive false (the frames before the one being given) passed, for the seconds.
void VehicleTracker::endTracks(long frame, double time, bool inclusive,
                               std::vector<TrackRecord>& ended) {
    const double seconds = m_options.maxLostSeconds;
    std::vector<Track> kept;
    for (Track& t : m_tracks) {
        const double gone = time - t.lastTime;
        const bool pastSeconds =
            seconds > 0 && std::isfinite(gone) && (inclusive ? gone >= seconds : gone > seconds);
        if (t.id != 0 &&
            (frame - t.lastFrame >= std::max(1L, m_options.maxLostFrames) || pastSeconds)) {
            ended.push_back(summarise(t));
        } else {
            kept.push_back(std::move(t));
        }
    }
    m_tracks.swap(kept);
    std::sort(ended.begin(), ended.end(),
              [](const TrackRecord& a, const TrackRecord& b) { return a.id < b.id; });
}

void VehicleTracker::finish(std::vector<TrackRecord>& ended) {
    ended.clear();
    for (const Track& t : m_tracks) {
        if (t.id != 0) {
            ended.push_back(summarise(t));
        }
    }
    m_tracks.clear();
    m_started = false;
    std::sort(ended.begin(), ended.end(),
              [](const TrackRecord& a, const TrackRecord& b) { return a.id < b.id; });
}

TrackRecord VehicleTracker::summarise(const Track& t) const {
    TrackRecord r;
    r.id = t.id;
    r.firstFrame = t.firstFrame;
    r.lastFrame = t.lastFrame;
    r.firstTime = t.firstTime;
    r.lastTime = t.lastTime;
    r.hits = t.hits;
    r.bestBox = t.best;
    r.bestFrame = t.bestFrame;
    r.label = winner(t.labels);
    r.color = winner(t.colors);
    r.type = winner(t.types);
    r.plate = votePlate(t.plateTexts, t.plateColors);
    if (t.featureCount > 0) {
        r.feature.resize(t.featureSum.size());
        for (size_t i = 0; i < t.featureSum.size(); ++i) {
            r.feature[i] = static_cast<float>(t.featureSum[i] / t.featureCount);
        }
    }
    return r;
}

}  // namespace quarrow
