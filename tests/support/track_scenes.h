#pragma once

// Scripted street scenes for the tracker: vehicles on straight courses, boxes that pass in
// front of them, camera shake and clutter, turned frame by frame into the detections a
// detector and a feature engine would give, each labelled with the vehicle it belongs to;
// and the identity scores of a tracker's answers (CLEAR-MOT and IDF1).

#include <string>
#include <vector>

#include <quarrow/track/vehicle_tracker.h>

namespace quarrow {
namespace test {

// Something moving at constant velocity through the scene. depth orders what hides
// what: a larger depth is nearer the camera and hides the smaller ones it covers.
struct SceneMover {
    int id = 0;           // true vehicle id (from 1); 0 for a box that only hides (a passing lorry
                          // the detector does not report, a pillar)
    double x = 0, y = 0;  // top-left corner at the first frame it is in
    double vx = 0, vy = 0;
    int width = 0, height = 0;
    long first = 0;       // frames it is in: [first, last]
    long last = 1 << 30;  // (frames past the end are simply not rendered)
    double depth = 0;
    std::string plate;  // what the plate reader reads (a misread now and then)
};

struct Scene {
    std::string name;
    long frames = 100;
    double fps = 10;
    int width = 1280, height = 720;
    std::vector<SceneMover> movers;
    double shake = 0;         // camera shake: peak offset of the whole frame, pixels
    double jitter = 1.5;      // box corner noise, pixels
    double missRate = 0.02;   // a vehicle in plain view missed in a frame
    double clutterRate = 0;   // confident boxes on nothing, per frame
    double featureNoise = 0;  // 0: no features; else see renderScene
    unsigned seed = 1;
};

struct SceneFrame {
    std::vector<TrackDetection> detections;
    std::vector<int> truth;  // per detection: the vehicle's id, 0 for clutter
};

// Renders the detections of each frame. A vehicle's box is its visible part (the widest
// run of columns nothing nearer covers, when a cover spans most of its height); its
// score falls with the share hidden: at least 0.7 visible is a confident detection, 0.4
// to 0.7 a weak one (0.15 to 0.45), less is not detected. With featureNoise > 0 each
// detection has a 32-value feature: the vehicle's own axis plus noise of that length in
// a random direction, which puts two reads of one vehicle about 0.6 to 0.8 apart and
// different vehicles 1.3 and more, as the demo feature engine measures; a vehicle partly
// hidden reads noisier. Deterministic in the scene's seed.
std::vector<SceneFrame> renderScene(const Scene& scene);

struct IdentityScores {
    double mota = 0, idf1 = 0;
    int idSwitches = 0;       // a vehicle's id changing between frames it is given one
    int fragments = 0;        // vehicles given more than one id
    int tracks = 0;           // distinct ids given
    int vehicles = 0;         // distinct vehicles detected
    long truthBoxes = 0;      // detections of vehicles
    long missed = 0;          // of those, given no id
    long falsePositives = 0;  // ids given to clutter
    std::string describe() const;
};

// Scores the ids a tracker gave (one list per frame, one id per detection, 0 for none)
// against the frames' truth. IDF1 pairs each vehicle with one id for the whole scene
// (the pairing with most frames in common) and counts the detections that agree.
IdentityScores scoreIdentities(const std::vector<SceneFrame>& frames,
                               const std::vector<std::vector<int>>& ids);

// Runs a tracker over the scene and scores it. Ids of a track's first frames come from
// update()'s backfill when backfill is true.
IdentityScores trackScene(const std::vector<SceneFrame>& frames, double fps,
                          const TrackerOptions& options, bool backfill = false);

}  // namespace test
}  // namespace quarrow
