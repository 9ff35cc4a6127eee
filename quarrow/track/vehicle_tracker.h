#pragma once

// Following vehicles across the frames of one video or stream: detections are associated
// with tracks in two stages (confident detections first, then weak ones to the tracks
// that are still unmatched), by box overlap and, when detections carry one, by the
// distance of their re-identification features. A track is born after a few hits and
// ends after a number of frames without one; an ended track is summarised in one record.

#include <string>
#include <utility>
#include <vector>

#include <quarrow/export.h>
#include <quarrow/util/algorithm_util.h>

namespace quarrow {

// Settings of a VehicleTracker. Frames are counted in the caller's frame indices, so a
// video read every Nth frame or a stream that dropped frames keeps its time scale.
struct TrackerOptions {
    // Detections scoring at least highScore take part in the first stage, with every
    // confirmed track (followed or lost); those from lowScore up to but not including
    // highScore only in the second, and only with confirmed tracks that had a hit in the
    // previous update() and are still unmatched: a lost track takes no weak one (unless
    // weakLostFrames below allows it).
    // Both bounds count as reached when the score equals them (a score of exactly
    // highScore is confident, one of exactly lowScore is weak); below lowScore a
    // detection is ignored.
    float highScore = 0.5f;
    float lowScore = 0.1f;
    // A detection left unmatched starts a new track only when it scores at least this.
    float newTrackScore = 0.6f;
    // Least overlap (IoU with the track's predicted box) for a match in the first stage,
    // in the second (weak detections) and for a track not yet confirmed; an overlap
    // equal to the bound matches.
    float matchIou = 0.2f;
    float lowMatchIou = 0.5f;
    float newMatchIou = 0.3f;
    // Feature distances (0 same direction, 2 opposite, as calVectorDistance measures):
    // a pair farther apart than maxFeatureDistance is never matched; a lost track whose
    // predicted box no longer overlaps may still take a detection within reidDistance.
    double maxFeatureDistance = 1.0;
    double reidDistance = 0.5;
    // Share of the feature distance in the cost of a pair that has features (the rest is
    // 1 - IoU).
    double featureWeight = 0.5;
    // Hits (frames with a matched detection, without a miss in between) that confirm a
    // new track and give it an id.
    int minHits = 3;
    // A confirmed track ends when this many frames have passed since its last hit and
    // the frame that reaches the count brought it no detection: a vehicle seen again
    // exactly maxLostFrames after its last hit keeps its id, one seen a frame later (or
    // after a gap in the frame indices that passes the count) is a new track.
    long maxLostFrames = 30;

    // A confirmed track also ends when this many seconds (of the times given to update())
    // have passed since its last hit; 0 sets no limit in seconds.
    double maxLostSeconds = 0.0;
    // Share of a track's rate of size change kept per frame while it is matched only by
    // weak detections, whose boxes are often the visible part of a hidden vehicle; those
    // boxes move the centre but not the size. While a track is lost its predicted size
    // stays at the last one and only the centre keeps moving. 1 extrapolates the size as
    // the centre is.
    double sizeVelocityDamping = 0.5;
    // A lost track found again by a confident detection takes its velocity from its last
    // confident observation and the new one, rather than from its drifted prediction.
    bool observationReupdate = true;
    // The second stage also offers weak detections to tracks lost for at most this many
    // frames (a vehicle missed once, then seen partly hidden); 0 offers them only to tracks
    // followed up to the frame before.
    long weakLostFrames = 0;
    // In the second stage a weak box of about the track's height and at least a third of
    // its width also matches when that share of it lies inside the predicted box (its
    // intersection over its own area, against lowMatchIou): the visible part of a vehicle
    // going behind something overlaps the whole vehicle's box too little by IoU.
    bool weakPartialMatch = false;
};

// One detection of a frame, with what the analysis found for it. Empty strings and an
// empty feature mean "not known" and take no part in the votes or the matching.
struct TrackDetection {
    ObjBox box;  // pixels of the frame; score and label are used
    std::vector<float> feature;
    std::string color;
    float colorScore = 0.0f;
    std::string type;
    float typeScore = 0.0f;
    std::string plateText;  // UTF-8
    std::string plateColor;
    // The plate model's score, the score of each character of plateText and the plate box
    // in frame pixels, as the plate reader gives them; zeros and empty when not known.
    float plateScore = 0.0f;
    std::vector<float> plateCharScores;
    ObjBox plateBox;
};

// The winner of a score-weighted vote: its label, the share of the summed scores it got
// (0 to 1) and the number of frames that voted for it. Empty label and zeros when nobody
// voted.
struct TrackVote {
    std::string label;
    double share = 0.0;
    int votes = 0;
};

// The plate text of a track voted character by character over its reads: the length
// most reads have wins, then the most frequent character at each position. reads counts
// the non-empty reads, support the fewest reads that agree with the voted text at any one
// position (so every character is backed by at least that many reads). A track votes over
// its first 1000 reads.
struct TrackPlate {
    std::string text;
    std::string color;
    int reads = 0;
    int support = 0;
};

// A track confirmed in the frame just given to update(): its id and its hits in the
// frames before (frame index, index of the detection in that frame's list), oldest first.
// A caller that holds its last minHits - 1 frames gives those detections the id too.
struct TrackBackfill {
    int id = 0;
    std::vector<std::pair<long, size_t>> hits;
};

// One ended track.
struct TrackRecord {
    int id = 0;
    long firstFrame = 0;
    long lastFrame = 0;
    double firstTime = 0.0;  // seconds, as given to update()
    double lastTime = 0.0;
    int hits = 0;    // frames with a matched detection
    ObjBox bestBox;  // the highest-scoring detection of the track
    long bestFrame = 0;
    TrackVote label;  // detector label, weighted by the detection scores
    TrackVote color;  // weighted by the colour scores
    TrackVote type;   // weighted by the type scores
    TrackPlate plate;
    // The mean of the track's features, each scaled to unit length first, over the hits
    // that had one (so its length, at most 1, shows how well they agree); empty when it
    // had none.
    std::vector<float> feature;
};

// Deterministic: the same sequence of update() calls gives the same ids and records.
// One tracker follows one source and serves one thread at a time.
class QUARROW_EXPORT VehicleTracker {
  public:
    explicit VehicleTracker(const TrackerOptions& options = TrackerOptions());
    ~VehicleTracker();
    VehicleTracker(const VehicleTracker&) = delete;
    VehicleTracker& operator=(const VehicleTracker&) = delete;

    // Takes the detections of one frame. frame must grow from call to call; time is the
    // frame's time in seconds. ids is replaced with one entry per detection: the id of the
    // confirmed track it belongs to, or 0 (a weak detection no track took, or a track not
    // yet confirmed). ended is replaced with the records of the tracks that ended here,
    // in id order. Throws std::invalid_argument when frame does not grow.
    void update(long frame, double time, const std::vector<TrackDetection>& detections,
                std::vector<int>& ids, std::vector<TrackRecord>& ended);
    // The same, and backfill is replaced with the tracks confirmed in this frame, in id
    // order, with their earlier hits.
    void update(long frame, double time, const std::vector<TrackDetection>& detections,
                std::vector<int>& ids, std::vector<TrackRecord>& ended,
                std::vector<TrackBackfill>& backfill);
    // Ends every confirmed track (the input is over) and forgets the unconfirmed ones;
    // ended is replaced with their records in id order. The tracker can then start again
    // on a new source, with ids continuing.
    void finish(std::vector<TrackRecord>& ended);

    // Confirmed tracks currently followed or lost but not yet ended.
    size_t activeTracks() const;

  private:
    struct Track;
    void predict(long frame);
    void associate(const std::vector<TrackDetection>& detections, std::vector<int>& trackOf);
    void addHit(Track& t, long frame, double time, const TrackDetection& d, size_t index,
                bool weak);
    void endTracks(long frame, double time, bool inclusive, std::vector<TrackRecord>& ended);
    TrackRecord summarise(const Track& t) const;

    TrackerOptions m_options;
    std::vector<Track> m_tracks;  // in birth order
    int m_nextId = 1;
    long m_lastFrame = 0;
    bool m_started = false;
};

// ---- The pieces, for callers that keep their own tracks ----------------------------------

// Minimum-cost assignment of rows to columns (Hungarian method). cost is rows x cols,
// row-major; an entry that is not finite forbids the pair. Returns, for each row, its
// column or -1. Ties are resolved the same way on every run.
QUARROW_EXPORT std::vector<int> solveAssignment(const std::vector<double>& cost, size_t rows,
                                                size_t cols);

// Character-wise vote over plate reads (UTF-8; empty reads are ignored): see TrackPlate.
// colors holds the colour of each read (may be empty); the colour of the reads is voted
// by simple majority. Ties go to the candidate seen first.
QUARROW_EXPORT TrackPlate votePlate(const std::vector<std::string>& texts,
                                    const std::vector<std::string>& colors);

// Splits UTF-8 text into characters (code points); a byte that does not start a valid
// sequence is a character of its own.
QUARROW_EXPORT std::vector<std::string> splitUtf8(const std::string& text);

}  // namespace quarrow
