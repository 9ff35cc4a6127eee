#pragma once

// Tracks in the tool's JSON: the vehicle records of a frame as tracker input, and the
// record of an ended track.

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <quarrow/track/vehicle_tracker.h>

#include "frames.h"

namespace quarrow {
namespace cli {

using json = nlohmann::ordered_json;

// A vehicle record of analyze (box, color, type, plates, feature) as tracker input. Fields
// that are missing or of the wrong type are left unknown; never throws.
TrackDetection trackDetectionFromJson(const json& vehicle);

// When a track was first and last seen by the wall clock (UTC ISO 8601), for the tracks of
// cameras and streams; empty for files.
struct TrackWallTime {
    std::string first;
    std::string last;
};

// {"source", "track", "firstFrame", "lastFrame", "firstTime", "lastTime", ["firstWallTime",
//  "lastWallTime",] "hits", "best", "label", "color", "type", "plate", "feature"}: the line
// written when a track ends. The wall times are there when wall gives them.
json trackRecordToJson(const TrackRecord& r, const std::string& source,
                       const TrackWallTime& wall = TrackWallTime());

// The wall-clock times of the tracks of a live source, kept beside the tracker. A track is
// confirmed (its id first shows) on the minHits-th frame in a row that it is seen, so the
// capture times of the last minHits frames hold the time of its first frame; its last time
// is that of the last frame its id showed in. Holds only the tracks not yet ended.
class TrackWallTimes {
  public:
    explicit TrackWallTimes(int minHits);

    // After the tracker's update() of one frame: its index, capture time (empty for files)
    // and the ids update() gave.
    void frame(long index, const std::string& wallTime, const std::vector<int>& ids);
    // The times of an ended track, which is then forgotten; empty when its frames had none.
    TrackWallTime take(const TrackRecord& r);
    // Forgets everything (the next source).
    void clear();

  private:
    struct Times {
        std::vector<std::pair<long, std::string>> firstFrames;  // the window at confirmation
        std::string last;
    };
    size_t m_window;
    std::deque<std::pair<long, std::string>> m_recent;
    std::map<int, Times> m_tracks;
};

// One frame of analyze through the tracker: the vehicles (the record's "vehicles" array, or
// null) get "track" (the id, or null while the track is not confirmed) and the weak boxes no
// track took (scoring below keepScore) are left out. ended is replaced with the records of
// the tracks that ended here. The frame's time is info.time, or its index when not finite.
void trackFrame(VehicleTracker& tracker, TrackWallTimes& wall, float keepScore,
                const FrameInfo& info, json& vehicles, std::vector<TrackRecord>& ended);

// The thresholds of analyze with tracking: the tracker's high score is the vehicle score
// asked for, and the detector runs down to the tracker's low score to feed its second stage.
// Returns the score below which a vehicle no track took is left out (trackFrame's keepScore).
float trackingThresholds(float& vehicleScore, TrackerOptions& t);

// The default track timeout of the tool and the GStreamer element, in seconds.
extern const double kTrackTimeoutSeconds;

// The tool's tracking defaults. The timeout is in seconds, whatever the frame rate. Lost
// tracks are found again within the feature distance the demo feature engine measures
// between reads of one vehicle (0.61 to 0.79, partly hidden ones included; other vehicles
// 1.29 and more), and weak boxes that look like the visible part of a hidden vehicle
// extend its track. Unset timeouts are 0 and -1 until resolveTrackTimeout().
void setToolTrackDefaults(TrackerOptions& t);
// Before tracking starts: a timeout in frames given alone sets none in seconds; otherwise
// kTrackTimeoutSeconds unless seconds were given.
void resolveTrackTimeout(TrackerOptions& t);

}  // namespace cli
}  // namespace quarrow
