#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <quarrow/models/quarrow_error.h>

#include "frames.h"
#include "inputs.h"
#include "json_records.h"
#include "runs.h"
#include "sources.h"
#include "task_pool.h"
#include "track_json.h"

namespace quarrow {
namespace cli {

namespace {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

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

bool emitTracks(const std::vector<TrackRecord>& records, const std::string& source,
                TrackWallTimes& wall) {
    for (const TrackRecord& r : records) {
        if (!emit(trackRecordToJson(r, source, wall.take(r)))) {
            return false;
        }
    }
    return true;
}

// Whether path is dir or lies inside it (both made absolute and normal first).
bool within(const fs::path& path, const fs::path& dir) {
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    const fs::path d = fs::weakly_canonical(fs::absolute(dir, ec), ec);
    auto pi = p.begin();
    for (auto di = d.begin(); di != d.end(); ++di, ++pi) {
        if (di->empty()) {
            continue;  // the trailing separator of "dir/"
        }
        if (pi == p.end() || *pi != *di) {
            return false;
        }
    }
    return true;
}

// A --draw folder inside an input directory would have its copies analysed by the next
// run: its files are never taken as inputs, and the user is told once.
void leaveOutDrawings(const CommonOptions& c, InputList& list, Reporter& rep) {
    bool inside = false;
    for (const std::string& arg : c.inputs) {
        std::error_code ec;
        if (fs::is_directory(arg, ec) && within(c.drawDir, arg)) {
            rep.message("warning: --draw '" + c.drawDir + "' lies in the input directory '" + arg +
                        "': its files are not read as inputs; give a folder outside it");
            inside = true;
            break;
        }
    }
    if (!inside) {
        return;
    }
    list.items.erase(std::remove_if(list.items.begin(), list.items.end(),
                                    [&](const InputItem& item) {
                                        return !item.path.empty() && within(item.path, c.drawDir);
                                    }),
                     list.items.end());
}

}  // namespace

int runFrames(const TaskFactory& makeTask, const std::vector<std::string>& enginePaths,
              const CommonOptions& c, RunState& s, const TrackRun& track) {
    InputSources wanted;
    wanted.args = c.inputs;
    wanted.lists = c.lists;
    wanted.cameras = c.cameras;
    wanted.streams = c.streams;
    InputList list = collectInputs(wanted, std::cin);
    if (s.sink) {
        leaveOutDrawings(c, list, s.rep);
    }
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
    bool callOrderMatters = false;
    for (const std::string& path : enginePaths) {
        callOrderMatters = callOrderMatters || replaysInCallOrder(path);
    }
    if (callOrderMatters && c.jobs > 1) {
        s.rep.message("--jobs " + std::to_string(c.jobs) +
                      ": an engine replays recorded outputs in the order of its runs, so one "
                      "pipeline runs");
    }
    const Parallelism par = chooseParallelism(c, list, callOrderMatters);
    applyThreads(par);
    // One task inline, or a pool of pipelines whose results are handled in input order.
    std::unique_ptr<ImageTask> inlineTask;
    std::unique_ptr<TaskPool> pool;
    if (par.jobs > 1) {
        pool = std::make_unique<TaskPool>(makeTask, par.jobs, 2 * static_cast<size_t>(par.jobs));
    } else {
        inlineTask = makeTask();
    }
    const char* key = pool ? nullptr : inlineTask->key();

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
    // A live frame stamped at or past --duration ends the run too: the reader may hand on
    // a frame captured after the deadline while the clock check still passed.
    bool pastDuration = false;
    auto limitReached = [&] {
        const long inFlight = pool ? static_cast<long>(pool->pending()) : 0;
        return stopRequested() || pastDuration ||
               (c.maxFrames > 0 && analysed + inFlight >= c.maxFrames) || Clock::now() >= deadline;
    };
    std::unique_ptr<VehicleTracker> tracker;
    if (track.enabled) {
        tracker = std::make_unique<VehicleTracker>(track.options);
    }
    std::vector<TrackRecord> ended;
    TrackWallTimes wall(track.options.minHits);

    // What the results of the frames in flight belong to, in input order: a frame, or the
    // end of an input (its frames are all handled by then).
    struct Pending {
        const InputItem* item;
        FrameInfo info;
        bool endOfInput;
        long frames;  // the end of an input: how many frames were read
        double fps;   // of the input, for its annotated video
        bool isLive;
        bool stoppedHere;
        std::string problem;  // an input that could not be opened: what to say instead
        std::string endNote;  // the end of a video that ended early: what to say
        double ms = 0.0;      // a frame: the task's time for it
    };
    std::deque<Pending> pending;
    std::vector<cv::Mat> spare;  // frame buffers handled and free for the reader
    bool videoOpen = false;      // the annotated video of the input being handled
    bool videoFailed = false;
    bool writeFailed = false;

    // Handles one frame's result, in input order.
    auto handleFrame = [&](const Pending& p, cv::Mat& frame, std::vector<json>& out,
                           const std::string& error, const char* taskKey) {
        if (!error.empty()) {
            s.rep.message("'" + p.item->source + "' frame " + std::to_string(p.info.index) +
                          " failed: " + error);
            ++s.skipped;
            return;
        }
        json record = recordHead(p.item->source, p.info.index, p.info.time, p.info.wallTime,
                                 frame.cols, frame.rows);
        // The task's time for this image, in milliseconds to the microsecond.
        record["timeMs"] = std::round(p.ms * 1000.0) / 1000.0;
        json result = out.empty() ? json() : std::move(out[0]);
        if (tracker) {
            trackFrame(*tracker, wall, track.keepScore, p.info, result, ended);
        }
        record[taskKey] = std::move(result);
        if (!emit(record) || (tracker && !emitTracks(ended, p.item->source, wall))) {
            writeFailed = true;
            return;
        }
        if (s.sink && p.item->kind == InputKind::kImage) {
            drawRecord(s, frame, record, DrawSink::imageName(p.item->drawName), p.item->path);
        } else if (s.sink && !videoFailed) {
            std::string drawError;
            if (!videoOpen) {
                videoOpen = s.sink->startVideo(DrawSink::videoName(p.item->drawName), p.item->path,
                                               p.fps, frame.size(), drawError);
            }
            if (!videoOpen || !s.sink->videoFrame(annotated(s, frame, record), drawError)) {
                s.rep.message(drawError);
                ++s.skipped;
                videoFailed = true;
            }
        }
        ++analysed;
        s.rep.frameDone();
    };
    // The end of an input, once its frames are handled.
    auto handleEnd = [&](const Pending& p) {
        if (!p.problem.empty()) {
            s.rep.message(p.problem);
            ++s.skipped;
            s.rep.fileDone();
            return;
        }
        if (videoOpen) {
            s.sink->endVideo();
        }
        videoOpen = false;
        videoFailed = false;
        if (tracker) {
            tracker->finish(ended);
            const bool written = emitTracks(ended, p.item->source, wall);
            wall.clear();
            if (!written) {
                writeFailed = true;
                return;
            }
        }
        if (p.isLive) {
            const long dropped = reader.dropped();
            reader.close();  // also passes on the reader's last messages
            if (dropped > 0) {
                s.rep.message("'" + p.item->source + "': " + std::to_string(dropped) + " of " +
                              std::to_string(p.frames + dropped) +
                              " frames dropped (the analysis was slower than the source)");
            }
            droppedBefore += dropped;
            // A source that ended by itself gave up (the reader said why).
            if (!p.stoppedHere) {
                ++s.skipped;
            }
        } else if (p.item->kind == InputKind::kVideo && p.frames == 0) {
            s.rep.message("cannot read '" + p.item->source + "': no frame could be decoded");
            ++s.skipped;
        } else if (!p.endNote.empty()) {
            s.rep.message(p.endNote);
            ++s.skipped;
        }
        s.rep.fileDone();
    };
    // Handles the results at the front of pending in order: all of them when wait is
    // true, otherwise until one is not ready yet.
    auto handleReady = [&](bool wait) {
        while (!pending.empty() && !writeFailed) {
            if (pending.front().endOfInput) {
                handleEnd(pending.front());
                pending.pop_front();
                continue;
            }
            TaskPool::Result r;
            if (!pool->next(r, wait)) {
                return;
            }
            Pending p = std::move(pending.front());
            pending.pop_front();
            p.ms = r.ms;
            handleFrame(p, r.frame, r.out, r.error, pool->key());
            if (r.frame.u != nullptr && r.frame.u->refcount == 1 && spare.size() < 2) {
                spare.push_back(std::move(r.frame));  // the reader's buffer, free again
            }
        }
    };

    for (size_t itemIndex = 0; itemIndex < list.items.size(); ++itemIndex) {
        const InputItem& item = list.items[itemIndex];
        if (writeFailed || limitReached()) {
            break;
        }
        s.rep.fileStarted(expected[itemIndex]);
        std::string error;
        if (!reader.open(item, error)) {
            // Said in input order, after the results of the inputs before it.
            Pending unreadable{&item, FrameInfo(), true, 0, 0.0, false, false, "", "", 0.0};
            unreadable.problem = "cannot read '" + item.source + "': " + error;
            if (pool) {
                pending.push_back(std::move(unreadable));
            } else {
                handleEnd(unreadable);
            }
            continue;
        }
        const bool isLive = reader.live();
        s.rep.fileStarted(isLive ? -1 : reader.frameCountHint());
        cv::Mat frame;
        FrameInfo info;
        long frames = 0;
        double lastTime = std::numeric_limits<double>::quiet_NaN();
        while (!writeFailed && !limitReached() && reader.next(frame, info)) {
            if (isLive && c.duration > 0 && info.time >= c.duration) {
                pastDuration = true;
                break;
            }
            ++frames;
            lastTime = info.time;
            Pending p{&item, info, false, 0, reader.fps(), isLive, false, "", "", 0.0};
            if (pool) {
                while (pool->full() && !writeFailed) {
                    handleReady(true);
                }
                // The pool holds the frame until it is handled; the next one is read into
                // the buffer of one handled already, never into one still in flight.
                pool->submit(std::move(frame));
                frame = spare.empty() ? cv::Mat() : std::move(spare.back());
                if (!spare.empty()) {
                    spare.pop_back();
                }
                pending.push_back(std::move(p));
                handleReady(false);
            } else {
                std::vector<cv::Mat> batch{frame};
                std::vector<json> out;
                std::string failure;
                const auto started = Clock::now();
                // An image the image library rejects, or a class past a classifier's table
                // (an engine let through with --allow-class-mismatch), skips this frame.
                try {
                    inlineTask->run(batch, out);
                } catch (const cv::Exception& e) {
                    failure = e.what();
                } catch (const QuarrowError& e) {
                    failure = e.what();
                }
                p.ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
                handleFrame(p, frame, out, failure, key);
            }
            s.rep.setDropped(droppedBefore + reader.dropped());
        }
        Pending end{&item, info, true, frames, 0.0, isLive, limitReached(), "", "", 0.0};
        if (item.kind == InputKind::kVideo && frames > 0 && !end.stoppedHere &&
            endedEarly(reader, c.every, lastTime)) {
            end.endNote = "'" + item.source + "' ended early: frames 0 to " +
                          std::to_string(reader.framesPassed() - 1) + " could be read, of the " +
                          std::to_string(reader.announcedFrames()) +
                          " its container announces (truncated or damaged file)";
        }
        if (pool) {
            pending.push_back(std::move(end));
            // A live source's reader is closed at its end, so nothing may be read ahead.
            if (isLive) {
                handleReady(true);
            }
        } else if (!writeFailed) {
            handleEnd(end);
        }
    }
    if (pool) {
        handleReady(true);
    }
    if (writeFailed) {
        s.rep.message(outputFailure());
        return kExitFailed;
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
