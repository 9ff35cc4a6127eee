#include <chrono>
#include <cmath>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <quarrow/models/quarrow_error.h>

#include "frames.h"
#include "inputs.h"
#include "json_records.h"
#include "runs.h"
#include "sources.h"
#include "track_json.h"

namespace quarrow {
namespace cli {

namespace {

using Clock = std::chrono::steady_clock;

// Gives the vehicles of one frame their track ids and leaves out the weak boxes no track
// took. Appends the records of the tracks that ended to ended.
void trackFrame(VehicleTracker& tracker, const TrackRun& track, const FrameInfo& info,
                json& vehicles, std::vector<TrackRecord>& ended) {
    std::vector<TrackDetection> dets;
    if (vehicles.is_array()) {
        for (const json& v : vehicles) {
            dets.push_back(trackDetectionFromJson(v));
        }
    }
    std::vector<int> ids;
    const double time = std::isfinite(info.time) ? info.time : static_cast<double>(info.index);
    tracker.update(info.index, time, dets, ids, ended);
    if (!vehicles.is_array()) {
        return;
    }
    json kept = json::array();
    for (size_t v = 0; v < vehicles.size(); ++v) {
        if (ids[v] != 0) {
            vehicles[v]["track"] = ids[v];
        } else if (dets[v].box.score >= track.keepScore) {
            vehicles[v]["track"] = nullptr;  // not (yet) part of a confirmed track
        } else {
            continue;
        }
        kept.push_back(std::move(vehicles[v]));
    }
    vehicles = std::move(kept);
}

// A video ended before the frames its container announces. The count of some containers
// (Matroska, WebM) is an estimate from the duration and the frame rate, so a variable
// frame rate gives fewer frames than announced: the video then counts as complete when
// its last frame read lies within a few frames of the announced end.
bool endedEarly(const FrameReader& reader, int every, double lastTime) {
    const long announced = reader.announcedFrames();
    if (reader.framesPassed() >= announced) {
        return false;
    }
    const double fps = reader.fps() * every;  // of the video itself
    if (!(fps > 0) || !std::isfinite(lastTime)) {
        return true;
    }
    const double end = static_cast<double>(announced - 1) / fps;
    return lastTime + (every + 1) / fps < end;
}

bool emitTracks(const std::vector<TrackRecord>& records, const std::string& source) {
    for (const TrackRecord& r : records) {
        if (!emit(trackRecordToJson(r, source))) {
            return false;
        }
    }
    return true;
}

}  // namespace

int runFrames(ImageTask& task, const CommonOptions& c, RunState& s, const TrackRun& track) {
    InputSources wanted;
    wanted.args = c.inputs;
    wanted.lists = c.lists;
    wanted.cameras = c.cameras;
    wanted.streams = c.streams;
    const InputList list = collectInputs(wanted, std::cin);
    for (const std::string& p : list.problems) {
        s.rep.message(p);
        ++s.skipped;
    }
    const bool anyLive = !c.cameras.empty() || !c.streams.empty();
    s.rep.begin(list.items.size(), anyLive ? "inputs" : "files");
    // The remaining time counts frames when every input says how many it has; asked only
    // for the progress line, as it opens each video once more.
    std::vector<long> expected(list.items.size(), 0);
    if (s.rep.enabled()) {
        long total = 0;
        for (size_t i = 0; i < list.items.size(); ++i) {
            expected[i] = expectedFrames(list.items[i], c.every);
            total = expected[i] > 0 && total >= 0 ? total + expected[i] : -1;
        }
        s.rep.setExpectedFrames(total);
    }
    if (s.sink) {
        for (const InputItem& item : list.items) {
            if (!item.path.empty()) {
                s.sink->protect(item.path);
            }
        }
    }
    LiveOptions live;
    live.retries = c.reconnects;
    FrameReader reader(c.every, live);
    reader.onMessage([&](const std::string& m) { s.rep.message(m); });
    const Clock::time_point deadline =
        c.duration > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(c.duration))
                       : Clock::time_point::max();
    reader.setDeadline(deadline);
    long analysed = 0;
    long droppedBefore = 0;  // by the live sources already closed
    auto limitReached = [&] {
        return stopRequested() || (c.maxFrames > 0 && analysed >= c.maxFrames) ||
               Clock::now() >= deadline;
    };
    std::unique_ptr<VehicleTracker> tracker;
    if (track.enabled) {
        tracker = std::make_unique<VehicleTracker>(track.options);
    }
    std::vector<TrackRecord> ended;
    for (size_t itemIndex = 0; itemIndex < list.items.size(); ++itemIndex) {
        const InputItem& item = list.items[itemIndex];
        if (limitReached()) {
            break;
        }
        s.rep.fileStarted(expected[itemIndex]);
        std::string error;
        if (!reader.open(item, error)) {
            s.rep.message("cannot read '" + item.source + "': " + error);
            ++s.skipped;
            s.rep.fileDone();
            continue;
        }
        const bool isLive = reader.live();
        s.rep.fileStarted(isLive ? -1 : reader.frameCountHint());
        cv::Mat frame;
        FrameInfo info;
        long frames = 0;
        // A video's annotated copy is a video; a failure to write it is reported once.
        bool videoOpen = false;
        bool videoFailed = false;
        double lastTime = std::numeric_limits<double>::quiet_NaN();
        while (!limitReached() && reader.next(frame, info)) {
            ++frames;
            lastTime = info.time;
            std::vector<cv::Mat> batch{frame};
            std::vector<json> out;
            const auto started = Clock::now();
            // An image the image library rejects, or a class past a classifier's table
            // (an engine let through with --allow-class-mismatch), skips this frame.
            auto failed = [&](const std::exception& e) {
                s.rep.message("'" + item.source + "' frame " + std::to_string(info.index) +
                              " failed: " + e.what());
                ++s.skipped;
            };
            try {
                task.run(batch, out);
            } catch (const cv::Exception& e) {
                failed(e);
                continue;
            } catch (const QuarrowError& e) {
                failed(e);
                continue;
            }
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - started).count();
            json record = recordHead(item.source, info.index, info.time, info.wallTime, frame.cols,
                                     frame.rows);
            // The task's time for this image, in milliseconds to the microsecond.
            record["timeMs"] = std::round(ms * 1000.0) / 1000.0;
            json result = out.empty() ? json() : std::move(out[0]);
            if (tracker) {
                trackFrame(*tracker, track, info, result, ended);
            }
            record[task.key()] = std::move(result);
            if (!emit(record) || (tracker && !emitTracks(ended, item.source))) {
                s.rep.message(outputFailure());
                return kExitFailed;
            }
            if (s.sink && item.kind == InputKind::kImage) {
                drawRecord(s, frame, record, DrawSink::imageName(item.drawName), item.path);
            } else if (s.sink && !videoFailed) {
                std::string drawError;
                if (!videoOpen) {
                    videoOpen = s.sink->startVideo(DrawSink::videoName(item.drawName), item.path,
                                                   reader.fps(), frame.size(), drawError);
                }
                if (!videoOpen || !s.sink->videoFrame(annotated(s, frame, record), drawError)) {
                    s.rep.message(drawError);
                    ++s.skipped;
                    videoFailed = true;
                }
            }
            ++analysed;
            s.rep.setDropped(droppedBefore + reader.dropped());
            s.rep.frameDone();
        }
        const bool stoppedHere = limitReached();
        if (videoOpen) {
            s.sink->endVideo();
        }
        if (tracker) {
            tracker->finish(ended);
            if (!emitTracks(ended, item.source)) {
                s.rep.message(outputFailure());
                return kExitFailed;
            }
        }
        if (isLive) {
            const long dropped = reader.dropped();
            reader.close();  // also passes on the reader's last messages
            if (dropped > 0) {
                s.rep.message("'" + item.source + "': " + std::to_string(dropped) + " of " +
                              std::to_string(frames + dropped) +
                              " frames dropped (the analysis was slower than the source)");
            }
            droppedBefore += dropped;
            // A source that ended by itself gave up (the reader said why).
            if (!stoppedHere) {
                ++s.skipped;
            }
        } else if (item.kind == InputKind::kVideo && frames == 0) {
            s.rep.message("cannot read '" + item.source + "': no frame could be decoded");
            ++s.skipped;
        } else if (item.kind == InputKind::kVideo && !stoppedHere &&
                   endedEarly(reader, c.every, lastTime)) {
            s.rep.message("'" + item.source + "' ended early: frames 0 to " +
                          std::to_string(reader.framesPassed() - 1) + " could be read, of the " +
                          std::to_string(reader.announcedFrames()) +
                          " its container announces (truncated or damaged file)");
            ++s.skipped;
        }
        s.rep.fileDone();
    }
    reader.close();
    if (stopRequested()) {
        s.rep.message("stopped on request after " + std::to_string(analysed) +
                      " frames; the output is complete up to there");
    }
    return kExitOk;
}

}  // namespace cli
}  // namespace quarrow
