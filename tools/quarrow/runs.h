#pragma once

// What the task runners share: the options every task takes, the state of one run (the
// message reporter, the --draw output, the count of skipped inputs), JSON Lines output and
// input. Each runner drives one task over its inputs and returns the exit status.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <quarrow/service/sink_set.h>
#include <quarrow/track/vehicle_tracker.h>

#include "app.h"
#include "draw.h"
#include "inputs.h"
#include "progress.h"
#include "tasks.h"

namespace quarrow {
namespace cli {

// Where the records go and in which form.
struct OutputOptions {
    // "auto": the human form when standard output is a terminal or --output takes the
    // JSON Lines, else JSON Lines; "jsonl"; "text" (the human form).
    std::string format = "auto";
    // --output FILE: the JSON Lines go to FILE (created or replaced).
    std::string jsonlFile;
    // A tracking run: the human form shows the tracks, not every frame.
    bool tracks = false;
    // --quiet: no decoder chatter of FFmpeg and no note of the stages; --verbose: the
    // decoders' and OpenCV's informational messages too.
    bool quiet = false;
    bool verbose = false;
};

struct CommonOptions {
    std::vector<std::string> inputs;
    int every = 1;
    std::string drawDir;
    std::string font;
    bool noProgress = false;
    std::string engineDir;
    bool crops = false;
    bool allowClassMismatch = false;
    // Further sources (see InputSources).
    std::vector<std::string> lists;
    std::vector<int> cameras;
    std::vector<std::string> streams;
    // The run ends after this many frames analysed, or this many seconds (0: no limit).
    long maxFrames = 0;
    double duration = 0.0;
    // Attempts to reopen a camera or stream that fails, before giving up on it.
    int reconnects = 5;
    // Pipelines run side by side (each with its own front ends) and OpenCV's threads;
    // 0 chooses from the core count and the inputs (chooseParallelism).
    int jobs = 0;
    int threads = 0;
    OutputOptions output;
};

// How a run uses the cores: `jobs` pipelines, and OpenCV's thread count (0: OpenCV's
// default, one per core).
struct Parallelism {
    int jobs = 1;
    int threads = 0;
};

// The cores this process may run on (its CPU affinity), at least 1.
int availableCores();

// True for an engine whose results depend on the order of its runs (a CPU engine that
// replays a sequence of recorded outputs): several pipelines would each start the sequence
// afresh, so such a run keeps one.
bool replaysInCallOrder(const std::string& enginePath);

// One pipeline when callOrderMatters. Else --jobs and --threads as given, or by default:
// one pipeline per core (at most 8) with one OpenCV thread each when there are several
// frames to share out (more than one image, or any video or live source), since the
// networks here scale far better across pipelines than within one; one pipeline with
// OpenCV's threads for a single image. Never more pipelines than images when the inputs
// are images only.
Parallelism chooseParallelism(const CommonOptions& c, const InputList& inputs,
                              bool callOrderMatters);
// Sets OpenCV's thread count for the run (threads > 0 only). OpenCV's pool is one for the
// process: with several pipelines it is shared, so jobs x threads workers are asked for,
// at most as many as the cores the process may use.
void applyThreads(const Parallelism& p);

// Builds one task (a pipeline's front ends); called once per pipeline.
using TaskFactory = std::function<std::unique_ptr<ImageTask>()>;

// Following vehicles across the frames of each input (analyze --track, track).
struct TrackRun {
    bool enabled = false;
    TrackerOptions options;
    // Vehicles scoring below this that no track takes are left out of the frame records
    // (the detector runs at the tracker's low score to feed its second stage).
    float keepScore = 0.4f;
};

struct CompareOptions {
    std::vector<std::string> files;
    size_t top = 0;
    double maxDistance = std::numeric_limits<double>::infinity();
};

struct RunState {
    Reporter& rep;
    std::unique_ptr<Annotator> annotator;
    std::unique_ptr<DrawSink> sink;
    size_t skipped = 0;
};

// Sets the output up, after divertStdoutToStderr. rep is told before each human line so
// that the progress line is not mixed into it. False with the reason in error.
bool setUpOutput(const OutputOptions& o, Reporter& rep, std::string& error);
// True when standard output gets the human form.
bool readableOutput();

// Writes one record, whole: as a JSON line to the JSON stream (standard output, see
// divertStdoutToStderr, or the --output file) and, in the human form, as its line to
// standard output. False when it cannot be written, and outputFailure() then says why.
bool emit(const json& record);
// From here on each record emit writes also goes, as one message, to every sink of
// sinks (null: none). Their threads' messages are passed to rep by emit and by
// flushSinkNotes, on the caller's thread.
void setRecordSinks(service::SinkSet* sinks, Reporter* rep);
// A callback for the sinks' messages, kept until the next emit or flushSinkNotes.
service::Sink::MessageFn sinkNoteCollector();
void flushSinkNotes();
// "cannot write to <where>: <reason>" for the last failed emit.
std::string outputFailure();
// In the human form, the run's closing summary (nothing otherwise); false as emit.
bool finishOutput(const std::string& drawDir);

// The library and its runtimes print log lines on standard output (the inference
// runtime's log sink, a feature model's diagnostic). Standard output is kept for the JSON
// alone: the JSON stream gets a private copy of the descriptor and descriptor 1 is
// pointed at standard error, so every other line printed lands there. Called once,
// before any library call, after ensureStandardDescriptors.
bool divertStdoutToStderr();

// A copy of frame with the record drawn on it (needs s.annotator).
cv::Mat annotated(RunState& s, const cv::Mat& frame, const json& record);
// Writes the annotated copy under name in the --draw folder, if one was given.
void drawRecord(RunState& s, const cv::Mat& frame, const json& record,
                const std::filesystem::path& name, const std::filesystem::path& source);

// Called with each parsed JSON line, the file name shown in messages and the line number;
// returns false to stop reading.
using OnJsonLine = std::function<bool(json&, const std::string&, long)>;
// Reads JSON Lines from each named file ("-" or none: standard input) and calls onLine
// with every parsed object; malformed lines are reported and skipped. Returns false when
// onLine stopped the reading.
bool forEachJsonLine(const std::vector<std::string>& files, RunState& s, const OnJsonLine& onLine);

// Images, directories, videos, cameras and streams through one task. Ends early (after
// the current frame, output flushed) on SIGINT or SIGTERM, --max-frames or --duration.
// enginePaths: the engine files the task loads (see replaysInCallOrder).
int runFrames(const TaskFactory& makeTask, const std::vector<std::string>& enginePaths,
              const CommonOptions& c, RunState& s, const TrackRun& track = TrackRun());
// color / type / encode over the vehicles of detect JSON Lines.
int runCrops(ImageTask& task, const CommonOptions& c, RunState& s);
// Distances between saved features: within one file (every pair) or from each feature
// of the first file to every feature of the second.
int runCompare(const CompareOptions& o, RunState& s);

}  // namespace cli
}  // namespace quarrow
