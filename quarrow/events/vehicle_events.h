#pragma once

// One event per vehicle instead of a record per frame: fed with what VehicleTracker made
// of each frame, VehicleEvents says when a vehicle's track is confirmed ("new"), when
// something about it changed ("update": a better plate read, a zone entered or left, a
// line crossed, parked, a watch-list match; at most one per updateInterval) and when it
// ended ("end"). Each event carries the vehicle's consensus plate, colour, type, travel
// direction, speed, dwell time and parked flag, and the zones and lines it met. Points
// are the bottom centre of the vehicle's box, in frame pixels; times are seconds as
// given to update().

#include <map>
#include <string>
#include <vector>

#include <quarrow/events/plate_consensus.h>
#include <quarrow/events/watch_list.h>
#include <quarrow/export.h>
#include <quarrow/track/vehicle_tracker.h>

namespace quarrow {

struct EventPoint {
    double x = 0.0, y = 0.0;
};

// A polygon of the frame. A vehicle is inside once its point has been inside for
// entryFrames frames in a row, outside again after exitFrames frames out of it; it is
// loitering when inside for loiterSeconds (0: never).
struct EventZone {
    std::string name;
    std::vector<EventPoint> polygon;  // at least three corners
    int entryFrames = 3;
    int exitFrames = 3;
    double loiterSeconds = 0.0;
};

// A counting line from a to b. A crossing is "forward" from the left of the line to its
// right, seen walking from a to b on the picture (for a line drawn left to right, a
// vehicle moving down the picture), "backward" the other way. A vehicle's point must
// first be at least hysteresis pixels on one side, then as far on the other, having
// moved at least minTravel pixels between, across the segment itself; each vehicle counts
// once per line and direction. direction: "both", "forward" or "backward" (what counts).
struct EventLine {
    std::string name;
    EventPoint a, b;
    std::string direction = "both";
    double minTravel = 20.0;
    double hysteresis = 8.0;
};

struct EventOptions {
    double updateInterval = 1.0;  // seconds between two update events of one vehicle
    // Parked: the point stayed within parkedDistance box heights of where it was for
    // parkedSeconds.
    double parkedSeconds = 30.0;
    double parkedDistance = 0.25;
    // Direction is given once the point has moved this far from where it was first seen.
    double directionMinTravel = 20.0;
    // Speed over the last speedWindow seconds.
    double speedWindow = 1.0;
    // A plate read counts as readable (for the best snapshot) from this width of plate box.
    int readablePlateWidth = 60;
    // Only end events; only events of vehicles with a plate read (their new event waits
    // for the first read).
    bool endOnly = false;
    bool plateOnly = false;
    // Seconds between two counts records (0: only at finish).
    double countsInterval = 60.0;
    size_t plateCandidates = 3;
};

struct ZoneVisit {
    std::string zone;
    double entered = 0.0;
    double left = -1.0;  // -1 while inside
    bool loitering = false;
};

struct LineCrossing {
    std::string line;
    std::string direction;  // "forward" or "backward"
    double time = 0.0;
    long frame = 0;
};

struct VehicleEvent {
    std::string event;  // "new", "update" or "end"
    // source:track:sequence, the same whenever the same input gives the same event.
    std::string id;
    std::string source;
    int track = 0;
    int sequence = 0;                  // 0 for new, then 1, 2, ... for this track's next events
    std::vector<std::string> reasons;  // update: "plate", "zone", "line", "parked", "watch"
    long frame = 0;
    double time = 0.0;
    long firstFrame = 0;
    double firstTime = 0.0;
    long lastFrame = 0;
    double lastTime = 0.0;
    ObjBox box;  // the vehicle's last box
    ConsensusPlate plate;
    TrackVote label, color, type;
    bool moving = false;    // direction and bearing are known
    double bearing = 0.0;   // degrees clockwise from up the picture ("north")
    std::string direction;  // one of eight compass words, empty while not known
    double speed = 0.0;     // pixels per second
    double dwell = 0.0;     // seconds from first to last seen
    bool parked = false;
    std::vector<ZoneVisit> zones;
    std::vector<LineCrossing> crossings;
    bool watched = false;
    WatchMatch watch;
    // The best frame so far: its index, and the files the caller wrote for it (see
    // VehicleEvents::setSnapshot).
    long bestFrame = -1;
    std::string snapshot, plateCrop;
};

// Vehicles counted on one line, by detector label and direction.
struct LineCount {
    std::string line;
    std::string label;
    std::string direction;
    long count = 0;
};

struct EventCounts {
    std::string source;
    double time = 0.0;
    std::vector<LineCount> lines;  // since the events began, in line then label order
};

// A detection that is its vehicle's best view so far: the caller may cut it out of the
// frame and tell setSnapshot() where it put it.
struct SnapshotRequest {
    int track = 0;
    size_t detection = 0;  // index in the frame's detections
};

class QUARROW_EXPORT VehicleEvents {
  public:
    // Throws std::invalid_argument naming the zone or line that is unusable (fewer than
    // three corners, a line of no length, an unknown direction, a value out of range).
    VehicleEvents(const EventOptions& options, const std::vector<EventZone>& zones,
                  const std::vector<EventLine>& lines, const WatchList& watchList = WatchList());

    // After VehicleTracker::update() of one frame, with the same detections and what it
    // gave. events is replaced with the events of this frame (ended tracks last), counts
    // with a counts record when one is due, snapshots with the best views found here.
    void update(const std::string& source, long frame, double time,
                const std::vector<TrackDetection>& detections, const std::vector<int>& ids,
                const std::vector<TrackRecord>& ended, std::vector<VehicleEvent>& events,
                std::vector<EventCounts>& counts, std::vector<SnapshotRequest>& snapshots);
    // After VehicleTracker::finish(): the end events of its records and the last counts.
    void finish(const std::string& source, const std::vector<TrackRecord>& ended,
                std::vector<VehicleEvent>& events, std::vector<EventCounts>& counts);
    // Where the best view of a track was written; carried by its next events.
    void setSnapshot(int track, const std::string& snapshot, const std::string& plateCrop);

    size_t vehicles() const { return m_tracks.size(); }

  private:
    struct Sample {
        double time, x, y;
    };
    struct ZoneState {
        bool inside = false;
        int run = 0;  // frames in a row on the other side
        double runStart = 0.0;
        int visit = -1;  // index in State::zones while inside
    };
    struct LineState {
        int side = 0;                      // -1 left, 1 right, 0 not yet known
        EventPoint at;                     // where the point last was on that side
        bool counted[2] = {false, false};  // forward, backward
    };
    struct State {
        int sequence = 0;
        bool announced = false;
        long firstFrame = 0, lastFrame = 0;
        double firstTime = 0.0, lastTime = 0.0, lastUpdate = -1e300;
        std::vector<std::string> pending;  // reasons for the next update
        ObjBox box;
        PlateVote plate;
        std::string plateText;  // the consensus at the last event
        std::map<std::string, std::pair<double, int>> labels, colors, types;
        EventPoint first;
        std::vector<Sample> recent;  // the last speedWindow seconds, at most 256
        EventPoint anchor;
        double anchorTime = 0.0;
        bool parked = false;
        std::vector<ZoneState> zoneStates;
        std::vector<LineState> lineStates;
        std::vector<ZoneVisit> zones;         // the last 16
        std::vector<LineCrossing> crossings;  // at most two per line
        bool watched = false;
        WatchMatch watch;
        int bestTier = -1;
        double bestScore = 0.0;
        long bestFrame = -1;
        std::string snapshot, plateCrop;
    };
    void observe(State& s, long frame, double time, const TrackDetection& d, size_t index,
                 std::vector<SnapshotRequest>& snapshots);
    VehicleEvent makeEvent(State& s, const std::string& event, long frame, double time) const;
    void endTrack(const TrackRecord& r, std::vector<VehicleEvent>& events);
    EventCounts countsNow(const std::string& source, double time) const;

    EventOptions m_options;
    std::vector<EventZone> m_zones;
    std::vector<EventLine> m_lines;
    WatchList m_watch;
    std::map<int, State> m_tracks;
    std::map<std::string, long> m_counts;  // line \t label \t direction -> vehicles
    double m_lastCounts = -1.0;
    std::string m_source;
};

}  // namespace quarrow
