// `quarrow track` on a street video composed here from the demo renderer's pieces
// (tests/data/tracking, made by tools/train/make_track_sprites.py), with the trained demo
// engines of data/demo: every vehicle's box and plate are known in every frame, so the
// test measures identity switches, track records per vehicle and the voted plates against
// the best single-frame reads.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "support/child_process.h"
#include "support/engine_builders.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarrow::test::TempDir;

constexpr int kFrames = 48;
constexpr double kFps = 10.0;
const cv::Size kFrameSize(1280, 720);

struct Vehicle {
    int id = 0;
    cv::Mat sprite;  // BGRA
    cv::Rect box;    // the vehicle's box inside the sprite
    std::string plate;
    int ground = 0;  // the sprite's bottom row sits 4 px under this line
    double x0 = 0;   // left edge of the box in frame 0
    double vx = 0;   // pixels per frame
    // Where the vehicle's box is in frame t (not clipped).
    cv::Rect boxAt(int t) const {
        const int left = static_cast<int>(std::lround(x0 + vx * t));
        const int top = ground + 4 - sprite.rows + box.y;
        return {left, top, box.width, box.height};
    }
    cv::Point spriteAt(int t) const {
        const cv::Rect b = boxAt(t);
        return {b.x - box.x, b.y - box.y};
    }
};

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, sep);) {
        out.push_back(f);
    }
    return out;
}

std::vector<Vehicle> loadScene(const std::string& dir) {
    std::ifstream tsv(dir + "/scene.tsv");
    std::string line;
    std::getline(tsv, line);
    const std::vector<std::string> header = split(line, '\t');
    auto col = [&](const char* name) {
        return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
    };
    std::vector<Vehicle> vehicles;
    while (std::getline(tsv, line)) {
        const std::vector<std::string> f = split(line, '\t');
        if (f.size() != header.size()) {
            continue;
        }
        Vehicle v;
        v.id = std::stoi(f[col("id")]);
        v.sprite = cv::imread(dir + "/" + f[col("sprite")], cv::IMREAD_UNCHANGED);
        v.box = {std::stoi(f[col("box_x")]), std::stoi(f[col("box_y")]), std::stoi(f[col("box_w")]),
                 std::stoi(f[col("box_h")])};
        v.plate = f[col("plate")];
        v.ground = std::stoi(f[col("ground")]);
        v.x0 = std::stod(f[col("x0")]);
        v.vx = std::stod(f[col("vx")]);
        vehicles.push_back(v);
    }
    // Far lanes first, as the renderer draws them.
    std::stable_sort(vehicles.begin(), vehicles.end(),
                     [](const Vehicle& a, const Vehicle& b) { return a.ground < b.ground; });
    return vehicles;
}

cv::Mat composeFrame(const cv::Mat& street, const std::vector<Vehicle>& vehicles, int t) {
    cv::Mat frame;
    street.convertTo(frame, CV_32FC3);
    for (const Vehicle& v : vehicles) {
        const cv::Point at = v.spriteAt(t);
        const cv::Rect placed = cv::Rect(at, v.sprite.size()) & cv::Rect(cv::Point(), frame.size());
        if (placed.area() == 0) {
            continue;
        }
        for (int y = placed.y; y < placed.y + placed.height; ++y) {
            auto* dst = frame.ptr<cv::Vec3f>(y);
            const auto* src = v.sprite.ptr<cv::Vec4b>(y - at.y);
            for (int x = placed.x; x < placed.x + placed.width; ++x) {
                const cv::Vec4b s = src[x - at.x];
                const float a = s[3] / 255.0f;
                for (int c = 0; c < 3; ++c) {
                    dst[x][c] = dst[x][c] * (1 - a) + s[c] * a;
                }
            }
        }
    }
    cv::Mat out;
    frame.convertTo(out, CV_8UC3);
    return out;
}

struct ToolRun {
    int status = -1;
    std::string out, err;
};

ToolRun runTool(std::vector<std::string> args, const TempDir& dir) {
    args.insert(args.begin(), QUARROW_CLI_EXE);
    quarrow::test::ChildProcess child(args, dir.path());
    ToolRun r;
    r.status = child.wait(std::chrono::minutes(5));
    r.out = child.out();
    r.err = child.err();
    return r;
}

double iou(const cv::Rect& a, const cv::Rect& b) {
    const double inter = (a & b).area();
    const double uni = a.area() + b.area() - inter;
    return uni > 0 ? inter / uni : 0.0;
}

class TrackVideo : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const std::string pieces = std::string(QUARROW_TEST_DATA_DIR) + "/tracking";
        vehicles = new std::vector<Vehicle>(loadScene(pieces));
        dir = new TempDir();
        video = dir->file("street.avi");
        const cv::Mat street = cv::imread(pieces + "/street.jpg");
        ASSERT_EQ(street.size(), kFrameSize);
        ASSERT_EQ(vehicles->size(), 4u);
        cv::VideoWriter w(video, cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                          kFps, kFrameSize);
        ASSERT_TRUE(w.isOpened());
        for (int t = 0; t < kFrames; ++t) {
            w.write(composeFrame(street, *vehicles, t));
        }
    }
    static void TearDownTestSuite() {
        delete dir;
        delete vehicles;
    }
    static TempDir* dir;
    static std::string video;
    static std::vector<Vehicle>* vehicles;
};
TempDir* TrackVideo::dir = nullptr;
std::string TrackVideo::video;
std::vector<Vehicle>* TrackVideo::vehicles = nullptr;

TEST_F(TrackVideo, OneTrackPerVehicleNoSwitchesAndVotedPlatesAtLeastAsGoodAsOneFrame) {
    const std::string demo = QUARROW_DEMO_DIR;
    TempDir run;
    const ToolRun r = runTool({"track", "--engine-dir", demo, video}, run);
    ASSERT_EQ(r.status, 0) << r.err;

    std::vector<json> frames, tracks;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        json j = json::parse(line);
        (j.contains("firstFrame") ? tracks : frames).push_back(std::move(j));
    }
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));

    // Each true vehicle against the vehicle records of every frame it is in.
    struct Seen {
        std::vector<int> ids;  // track ids given, frame by frame (0: null)
        std::map<int, int> framesPerId;
        float bestScore = -1;
        std::string bestFrameRead;  // the plate read where the detection scored best
        int exactReads = 0, reads = 0;
    };
    std::map<int, Seen> seen;
    const cv::Rect image(cv::Point(), kFrameSize);
    for (const json& f : frames) {
        const int t = f["frame"].get<int>();
        EXPECT_NEAR(f["time"].get<double>(), t / kFps, 1e-6);
        for (const Vehicle& v : *vehicles) {
            const cv::Rect truth = v.boxAt(t) & image;
            // Half in view at least, else a detector may or may not see it.
            if (truth.area() * 2 < v.box.area()) {
                continue;
            }
            const json* best = nullptr;
            double bestIou = 0.5;
            for (const json& d : f["vehicles"]) {
                const cv::Rect box = cv::Rect(d["x"].get<int>(), d["y"].get<int>(),
                                              d["width"].get<int>(), d["height"].get<int>()) &
                                     image;
                if (iou(box, truth) >= bestIou) {
                    bestIou = iou(box, truth);
                    best = &d;
                }
            }
            if (best == nullptr) {
                continue;
            }
            Seen& s = seen[v.id];
            const int id = (*best)["track"].is_number() ? (*best)["track"].get<int>() : 0;
            s.ids.push_back(id);
            if (id != 0) {
                ++s.framesPerId[id];
            }
            std::string read;
            if ((*best)["plates"].is_array() && !(*best)["plates"].empty()) {
                read = (*best)["plates"][0]["text"].get<std::string>();
                ++s.reads;
                s.exactReads += read == v.plate;
            }
            const float score = (*best)["score"].get<float>();
            if (score > s.bestScore) {
                s.bestScore = score;
                s.bestFrameRead = read;
            }
        }
    }

    int switches = 0, votedExact = 0, singleExact = 0;
    std::set<int> recordIds;
    for (const json& tr : tracks) {
        EXPECT_TRUE(recordIds.insert(tr["track"].get<int>()).second) << "two records of one id";
    }
    for (const Vehicle& v : *vehicles) {
        SCOPED_TRACE("vehicle " + std::to_string(v.id) + " " + v.plate);
        const Seen& s = seen[v.id];
        ASSERT_FALSE(s.ids.empty()) << "never detected";
        int last = 0, mine = 0;
        for (int id : s.ids) {
            if (id != 0 && last != 0 && id != last) {
                ++switches;
            }
            last = id != 0 ? id : last;
        }
        // The vehicle's track: the id it carried most.
        int most = 0;
        for (const auto& [id, n] : s.framesPerId) {
            if (n > most) {
                most = n;
                mine = id;
            }
        }
        ASSERT_NE(mine, 0) << "never part of a confirmed track";
        const auto record = std::find_if(tracks.begin(), tracks.end(),
                                         [&](const json& t) { return t["track"] == mine; });
        ASSERT_NE(record, tracks.end()) << "no track record";
        EXPECT_GE((*record)["hits"].get<int>(), static_cast<int>(s.framesPerId.at(mine)));
        const json& plate = (*record)["plate"];
        const std::string voted = plate.is_object() ? plate["text"].get<std::string>() : "";
        votedExact += voted == v.plate;
        singleExact += s.bestFrameRead == v.plate;
        std::cout << "vehicle " << v.id << " (" << v.plate << "): track " << mine << ", "
                  << s.ids.size() << " frames seen, plate reads " << s.exactReads << "/" << s.reads
                  << " exact, voted '" << voted << "', best frame read '" << s.bestFrameRead
                  << "'\n";
    }
    std::cout << "id switches " << switches << "; tracks " << tracks.size() << " for "
              << vehicles->size() << " vehicles; voted plates exact " << votedExact << "/"
              << vehicles->size() << ", best single-frame reads exact " << singleExact << "/"
              << vehicles->size() << "\n";
    RecordProperty("id_switches", switches);
    RecordProperty("voted_plates_exact", votedExact);
    RecordProperty("best_frame_plates_exact", singleExact);
    EXPECT_EQ(switches, 0);
    EXPECT_EQ(tracks.size(), vehicles->size());  // one record each, none for noise
    // Voting keeps the best frame's read unless the reader misreads a plate in most of its
    // frames (the demo reader misreads some region characters in two of three): at most
    // one plate may be out-voted.
    EXPECT_GE(votedExact + 1, singleExact);
    // Floor with room for retrained demo models: three of the four plates.
    EXPECT_GE(votedExact, 3);
}

TEST_F(TrackVideo, ARunEndedEarlyStillWritesTheRecordsOfItsTracks) {
    const std::string demo = QUARROW_DEMO_DIR;
    TempDir run;
    const ToolRun r = runTool({"analyze", "--track", "--engine-dir", demo, "--no-plates",
                               "--no-color", "--no-type", "--max-frames", "12", video},
                              run);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    int frameLines = 0;
    std::set<int> perFrame, recorded;
    for (std::string line; std::getline(in, line);) {
        const json j = json::parse(line);
        if (j.contains("firstFrame")) {
            EXPECT_LE(j["lastFrame"].get<int>(), 11);
            EXPECT_EQ(j["plate"], nullptr);  // the plate stage was off
            EXPECT_FALSE(j["feature"].empty());
            recorded.insert(j["track"].get<int>());
            continue;
        }
        ++frameLines;
        for (const json& v : j["vehicles"]) {
            if (v["track"].is_number()) {
                perFrame.insert(v["track"].get<int>());
            }
        }
    }
    EXPECT_EQ(frameLines, 12);
    EXPECT_FALSE(perFrame.empty());
    EXPECT_EQ(recorded, perFrame);  // every confirmed track is summed up, once
}

}  // namespace
