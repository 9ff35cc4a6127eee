#include "app.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>
#include <opencv2/core/utils/logger.hpp>

#include <quarrow/models/quarrow_error.h>

#include "../common/number_text.h"
#include "draw.h"
#include "engine_checks.h"
#include "output.h"
#include "progress.h"
#include "runs.h"
#include "sink_options.h"
#include "sources.h"
#include "tasks.h"
#include "track_json.h"
#include "usage_errors.h"

namespace quarrow {
namespace cli {

namespace fs = std::filesystem;

namespace {

const char* const kExitText =
    "Exit status: 0 success, 1 the run failed (an engine could not be loaded, the output\n"
    "could not be written), 2 usage error, 3 completed but some inputs could not be read\n"
    "and were skipped (each one is named on standard error).";

bool fileExists(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Checks that the engine files exist before any is loaded, naming the option to use.
bool checkEngine(const std::string& path, const char* option, Reporter& rep) {
    if (fileExists(path)) {
        return true;
    }
    rep.message("engine file '" + path + "' not found: give " + option +
                " FILE, or --engine-dir DIR (or QUARROW_ENGINE_DIR) holding it");
    return false;
}

// Option values checked before conversion, so a bad one is named with what is accepted
// ("--every: '0' is not accepted: ...") instead of a conversion error or a huge range.
CLI::Validator wholeNumber(long long lowest, const std::string& what) {
    return CLI::Validator(
        [lowest, what](std::string& value) -> std::string {
            long long v = 0;
            const char* end = value.data() + value.size();
            const auto res = std::from_chars(value.data(), end, v);
            if (res.ec == std::errc() && res.ptr == end && v >= lowest && v <= INT32_MAX) {
                return "";
            }
            return "'" + value + "' is not accepted: give " + what;
        },
        "");
}

CLI::Validator numberIn(double lowest, double highest, const std::string& what) {
    return CLI::Validator(
        [lowest, highest, what](std::string& value) -> std::string {
            double v = 0.0;
            if (tools::parseNumberOrFraction(value, v) && v >= lowest && v <= highest) {
                // A fraction goes on as the decimal it stands for.
                if (value.find('/') != std::string::npos) {
                    char text[64];
                    std::snprintf(text, sizeof(text), "%.17g", v);
                    value = text;
                }
                return "";
            }
            return "'" + value + "' is not accepted: give " + what;
        },
        "");
}

const CLI::Validator kThreshold = numberIn(0.0, 1.0, "a number from 0 to 1, e.g. 0.4");

void addOutputOptions(CLI::App* sub, OutputOptions& o) {
    sub->add_option("--format", o.format,
                    "Standard output: jsonl (one JSON object per image or frame), text (one "
                    "line a person reads per image, frame or track, and a summary), or auto: "
                    "text on a terminal or with --output, else jsonl")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"auto", "jsonl", "text"}))
        ->capture_default_str();
    sub->add_option("-o,--output", o.jsonlFile,
                    "Write the JSON Lines to FILE (standard output then shows the text form)")
        ->type_name("FILE");
    sub->add_flag("-q,--quiet", o.quiet,
                  "Only problems on standard error: no decoder messages of FFmpeg, no list of "
                  "the stages");
    sub->add_flag("-v,--verbose", o.verbose,
                  "Also the informational messages of FFmpeg's decoders and of OpenCV");
}

// FFmpeg's own messages (decoder complaints about a damaged frame) through OpenCV's
// variable, unless the user set it: none with --quiet, informational ones with --verbose.
void chooseThirdPartyMessages(const OutputOptions& o) {
    if (o.quiet) {
        setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 0);  // AV_LOG_QUIET
    } else if (o.verbose) {
        setenv("OPENCV_FFMPEG_LOGLEVEL", "32", 0);  // AV_LOG_INFO
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_INFO);
    }
}

void addCommon(CLI::App* sub, CommonOptions& c, bool cropsMode) {
    sub->add_option("INPUT", c.inputs,
                    cropsMode ? "Image files, directories (searched recursively for images) "
                                "and video files; with --crops, JSON Lines files of a detect "
                                "run ('-' or none: standard input)"
                              : "Image files, directories (searched recursively for images) "
                                "and video files");
    sub->add_option("--every", c.every, "Analyse every Nth frame of a video")
        ->type_name("N")
        ->check(wholeNumber(1,
                            "a whole number of frames from 1 up (1: every frame, 5: "
                            "every fifth)"))
        ->default_val(1);
    sub->add_option("--draw", c.drawDir,
                    "Write annotated copies into DIR: images as images, videos as Motion JPEG "
                    ".avi (DIR is created if needed; inputs are never overwritten)")
        ->type_name("DIR");
    sub->add_option("--font", c.font,
                    "Font for non-ASCII text in --draw images (default: a CJK system font "
                    "if one is installed)")
        ->type_name("FILE");
    sub->add_flag("--no-progress", c.noProgress,
                  "No progress line (it is shown on a terminal for long runs only)");
    addOutputOptions(sub, c.output);
    sub->add_option("--engine-dir", c.engineDir,
                    "Directory of the default engine files (vehicle.engine, scan.engine, "
                    "plate.engine, char.engine, color.engine, type.engine, feature.engine); "
                    "default: the current directory")
        ->envname("QUARROW_ENGINE_DIR")
        ->type_name("DIR");
    sub->add_flag("--allow-class-mismatch", c.allowClassMismatch,
                  "Use an engine with more classes than the task's label table (a warning "
                  "instead of an error)");
    sub->add_option("--list", c.lists,
                    "Read input names from FILE, one per line ('-': standard input); each is "
                    "taken as a file or directory name, never as a URL or a pattern")
        ->type_name("FILE")
        ->allow_extra_args(false);  // one value per occurrence: INPUT may follow
    sub->add_option("--camera", c.cameras, "Read the V4L2 camera N (/dev/videoN) until stopped")
        ->type_name("N")
        ->check(wholeNumber(0, "a camera number from 0 up (0: /dev/video0)"))
        ->allow_extra_args(false);
    sub->add_option("--stream", c.streams,
                    "Read a network stream (rtsp://, rtsps://, http://, https://) until it ends "
                    "for good or the run is stopped")
        ->type_name("URL")
        ->allow_extra_args(false);
    sub->add_option("--jobs", c.jobs,
                    "Pipelines run side by side, each with its own engines, records kept in "
                    "input order (default: one per core when there are several frames, else 1)")
        ->type_name("N")
        ->check(CLI::Range(1, 256));
    sub->add_option("--threads", c.threads,
                    "OpenCV threads per pipeline (default: 1 with several pipelines, else one "
                    "per core)")
        ->type_name("T")
        ->check(CLI::Range(1, 1024));
    sub->add_option("--max-frames", c.maxFrames, "End the run after N frames analysed")
        ->type_name("N")
        ->check(wholeNumber(1, "a whole number of frames from 1 up"));
    sub->add_option("--duration", c.duration, "End the run after SECONDS")
        ->type_name("SECONDS")
        ->transform(numberIn(1e-9, 1e9, "a number of seconds above 0, e.g. 30 or 0.5"));
    sub->add_option("--reconnect", c.reconnects,
                    "Attempts to reopen a camera or stream that fails (waiting 0.5 s, then "
                    "twice as long each time up to 8 s) before giving up on it")
        ->type_name("N")
        ->check(CLI::Range(0, 1000))
        ->capture_default_str();
    if (cropsMode) {
        sub->add_flag("--crops", c.crops,
                      "Read the JSON Lines of a detect run (files or standard input) and "
                      "work on each vehicle's crop; the lines come out with the result "
                      "added to every vehicle, so runs chain in a pipeline");
    }
}

void addDetectOptions(CLI::App* sub, DetectOptions& d, const char* engineOption,
                      const char* engineName) {
    sub->add_option(engineOption, d.engine,
                    std::string("Engine file (default: <engine dir>/") + engineName + ")")
        ->type_name("FILE");
    sub->add_option("--score,--conf", d.score, "Score threshold: keep boxes scoring above it")
        ->transform(kThreshold)
        ->capture_default_str();
    sub->add_option("--iou", d.iou, "Overlap (IoU) threshold of non-maximum suppression")
        ->transform(kThreshold)
        ->capture_default_str();
    sub->add_option("--classes",
                    "Keep only boxes with these labels (comma-separated, e.g. car,bus)")
        ->type_name("LABEL,...")
        ->each([&d](const std::string& list) {
            size_t start = 0;
            while (start <= list.size()) {
                const size_t comma = std::min(list.find(',', start), list.size());
                if (comma > start) {
                    d.classes.push_back(list.substr(start, comma - start));
                }
                start = comma + 1;
            }
        });
    sub->add_option("--max-det", d.maxDet,
                    "Keep at most N boxes per image, highest score first (0: no limit)")
        ->type_name("N")
        ->check(wholeNumber(0, "a whole number of boxes from 0 up (0: no limit)"))
        ->capture_default_str();
}

void addPlateOptions(CLI::App* sub, PlateOptions& p) {
    sub->add_option("--plate-engine", p.plateEngine,
                    "Plate engine file (default: <engine dir>/plate.engine)")
        ->type_name("FILE");
    sub->add_option("--char-engine", p.charEngine,
                    "Character engine file (default: <engine dir>/char.engine)")
        ->type_name("FILE");
    sub->add_option("--plate-score", p.plateScore, "Plate score threshold")
        ->transform(kThreshold)
        ->capture_default_str();
    sub->add_option("--plate-iou", p.plateIou, "Plate overlap (IoU) threshold")
        ->transform(kThreshold)
        ->capture_default_str();
    sub->add_option("--char-score", p.charScore, "Character score threshold")
        ->transform(kThreshold)
        ->capture_default_str();
    sub->add_option("--char-iou", p.charIou, "Character overlap (IoU) threshold")
        ->transform(kThreshold)
        ->capture_default_str();
    sub->add_flag("--two-row,!--one-row,!--no-two-row", p.twoRows,
                  "Characters that form two rows (yellow rear plates) are read top row first, "
                  "each row left to right (the default); --one-row (or --no-two-row) reads "
                  "every plate left to right as one row");
    sub->add_option("--region-engine", p.regionEngine,
                    "Region-character engine, which reads the first character again (default: "
                    "<engine dir>/region.engine when it is there)")
        ->type_name("FILE");
    sub->add_flag("--no-region", p.noRegion,
                  "Read the region character with the character engine alone");
    sub->add_flag("!--no-correct", p.correct,
                  "Report reads as read: no correction of a read that is not a valid plate "
                  "number to a valid one through look-alike characters (0/D, 8/B, ...)");
    sub->add_option("--min-char-score", p.minCharScore,
                    "A read is valid only when each character scores at least S")
        ->check(CLI::Range(0.0f, 1.0f))
        ->type_name("S")
        ->capture_default_str();
    sub->add_option("--candidates", p.candidates,
                    "List the N most likely texts of each plate under \"candidates\"")
        ->check(CLI::Range(0, 1000))
        ->type_name("N");
    sub->add_option("--min-plate-score", p.minPlateScore,
                    "Report only plates whose plate score is at least S (after reading)")
        ->check(CLI::Range(0.0f, 1.0f))
        ->type_name("S");
    sub->add_flag("--valid-only", p.validOnly,
                  "Report only plates whose text is a valid mainland plate number");
}

void addTrackOptions(CLI::App* sub, TrackerOptions& t) {
    sub->add_option("--track-low", t.lowScore,
                    "Weak detections from this score up to --score only extend tracks "
                    "already followed")
        ->check(CLI::Range(0.0f, 1.0f))
        ->capture_default_str();
    sub->add_option("--track-new", t.newTrackScore,
                    "Least score of a detection that starts a track")
        ->check(CLI::Range(0.0f, 1.0f))
        ->capture_default_str();
    sub->add_option("--track-iou", t.matchIou,
                    "Least overlap (IoU) of a detection with a track's predicted box")
        ->check(CLI::Range(0.0f, 1.0f))
        ->capture_default_str();
    sub->add_option("--track-low-iou", t.lowMatchIou,
                    "Least overlap (IoU) of a weak detection with a followed track")
        ->check(CLI::Range(0.0f, 1.0f))
        ->capture_default_str();
    sub->add_option("--track-new-iou", t.newMatchIou,
                    "Least overlap (IoU) of a detection with a track not yet confirmed")
        ->check(CLI::Range(0.0f, 1.0f))
        ->capture_default_str();
    sub->add_option("--track-feature-weight", t.featureWeight,
                    "Share of the feature distance in the matching cost (the rest is 1 - IoU)")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str();
    sub->add_option("--track-hits", t.minHits, "Frames in a row that confirm a new track")
        ->check(CLI::Range(1, 1000))
        ->capture_default_str();
    sub->add_option("--track-timeout", t.maxLostFrames,
                    "A track ends after this many frames without its vehicle (default: by "
                    "--track-timeout-seconds)")
        ->check(CLI::Range(1L, 1000000L))
        ->type_name("FRAMES");
    sub->add_option("--track-timeout-seconds", t.maxLostSeconds,
                    "A track ends this many seconds after its vehicle was last seen (default " +
                        std::to_string(static_cast<int>(kTrackTimeoutSeconds)) +
                        "; none when only --track-timeout is given)")
        ->check(CLI::Range(0.001, 1e6))
        ->type_name("SECONDS");
    sub->add_option("--track-max-distance", t.maxFeatureDistance,
                    "Feature distance beyond which a detection never joins a track (0 to 2)")
        ->check(CLI::Range(0.0, 2.0))
        ->capture_default_str();
    sub->add_option("--track-reid-distance", t.reidDistance,
                    "Feature distance within which a lost track takes a detection it no longer "
                    "overlaps")
        ->check(CLI::Range(0.0, 2.0))
        ->capture_default_str();
    sub->add_option("--track-weak-lost", t.weakLostFrames,
                    "Weak detections also extend tracks missed for up to this many frames")
        ->check(CLI::Range(0L, 1000L))
        ->capture_default_str();
}

// "quarrow TASK: <what is wrong>" and where to look, for an error of the parser.
void reportUsageError(CLI::App& app, const std::string& first, const std::string& text) {
    CLI::App* sub = nullptr;
    std::vector<std::string> tasks;
    for (CLI::App* s : app.get_subcommands([](CLI::App*) { return true; })) {
        tasks.push_back(s->get_name());
        sub = s->get_name() == first ? s : sub;
    }
    if (sub == nullptr) {
        std::string names;
        for (const std::string& t : tasks) {
            names += (names.empty() ? "" : ", ") + t;
        }
        std::cerr << "quarrow: "
                  << (text.find("subcommand is required") != std::string::npos
                          ? "give a task: " + names
                          : usageMessage(text, {"--help", "--version"}))
                  << "\nRun 'quarrow --help' for the tasks.\n";
        return;
    }
    std::vector<std::string> options;
    for (const CLI::Option* opt : sub->get_options()) {
        for (const std::string& l : opt->get_lnames()) {
            options.push_back("--" + l);
        }
        for (const std::string& n : opt->get_snames()) {
            options.push_back("-" + n);
        }
    }
    std::cerr << "quarrow " << first << ": " << usageMessage(text, options) << "\nRun 'quarrow "
              << first << " --help' for its options.\n";
}

}  // namespace

int runTask(int argc, char** argv);

int runCli(int argc, char** argv) {
    return closeRecordSinks(runTask(argc, argv));
}

int runTask(int argc, char** argv) {
    // Before anything opens a file: a closed standard descriptor would otherwise be
    // reused by the next file opened (and the JSON stream's copy of descriptor 1 could
    // land on standard error's number).
    const unsigned closedAtStart = ensureStandardDescriptors();
    // OpenCV's own warnings (a codec probing a file) would mix with our messages.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);

    CLI::App app{
        "quarrow: road-vehicle analysis with neural networks.\n"
        "Runs one task over images, directories and videos and prints one JSON object per "
        "image or video frame (JSON Lines) on standard output.",
        "quarrow"};
    app.set_version_flag("--version", std::string("quarrow ") + QUARROW_CLI_VERSION + " (" +
                                          QUARROW_CLI_PLATFORM + " platform)");
    app.require_subcommand(1);
    app.footer(std::string("Run 'quarrow TASK --help' for the options of a task.\n\n"
                           "Examples:\n"
                           "  quarrow analyze --engine-dir engines --draw out photos/\n"
                           "  quarrow detect --vehicle-engine vehicle.engine traffic.mp4 "
                           "--every 5 > vehicles.jsonl\n"
                           "  quarrow color --crops vehicles.jsonl | quarrow type --crops\n"
                           "  quarrow encode --crops vehicles.jsonl > features.jsonl && "
                           "quarrow compare features.jsonl --top 5\n"
                           "  quarrow track --engine-dir engines --stream "
                           "rtsp://camera.local/live --duration 60\n\n") +
               kExitText);

    CommonOptions common;
    DetectOptions detect;
    DetectOptions scan;
    PlateOptions plates;
    std::string colorEngine, typeEngine, featureEngine;
    AnalyzeOptions analyze;
    bool noColor = false, noType = false, noPlates = false, noFeature = false;
    CompareOptions compare;
    TrackRun track;
    setToolTrackDefaults(track.options);

    CLI::App* detectCmd = app.add_subcommand(
        "detect", "Find vehicles: boxes labelled car, bus or truck (\"vehicles\")");
    addCommon(detectCmd, common, false);
    addDetectOptions(detectCmd, detect, "--vehicle-engine", kVehicleEngineName);

    CLI::App* scanCmd = app.add_subcommand(
        "scan", "Find vehicles and vehicle parts: nine labels, wheels included (\"parts\")");
    addCommon(scanCmd, common, false);
    addDetectOptions(scanCmd, scan, "--scan-engine", kScanEngineName);

    CLI::App* platesCmd = app.add_subcommand(
        "plates", "Find and read licence plates: rectangle, colour and text (\"plates\")");
    addCommon(platesCmd, common, false);
    addPlateOptions(platesCmd, plates);
    platesCmd->add_flag("--only-one", plates.onlyOne, "Read only the best plate of each image");

    CLI::App* colorCmd =
        app.add_subcommand("color", "Name the body colour of vehicle images or crops (\"color\")");
    addCommon(colorCmd, common, true);
    colorCmd
        ->add_option("--color-engine", colorEngine,
                     "Colour engine file (default: <engine dir>/color.engine)")
        ->type_name("FILE");

    CLI::App* typeCmd =
        app.add_subcommand("type", "Name the type of vehicle images or crops (\"type\")");
    addCommon(typeCmd, common, true);
    typeCmd
        ->add_option("--type-engine", typeEngine,
                     "Type engine file (default: <engine dir>/type.engine)")
        ->type_name("FILE");

    CLI::App* encodeCmd = app.add_subcommand(
        "encode", "Re-identification features of vehicle images or crops (\"feature\")");
    addCommon(encodeCmd, common, true);
    encodeCmd
        ->add_option("--feature-engine", featureEngine,
                     "Feature engine file (default: <engine dir>/feature.engine)")
        ->type_name("FILE");
    bool normalize = false;
    encodeCmd->add_flag("--normalize", normalize,
                        "Write each feature scaled to unit length (default: the raw network "
                        "outputs; compare scales them either way)");

    auto addAnalyze = [&](CLI::App* sub) {
        addCommon(sub, common, false);
        addDetectOptions(sub, analyze.vehicles, "--vehicle-engine", kVehicleEngineName);
        sub->add_option("--color-engine", analyze.colorEngine,
                        "Colour engine (default: <engine dir>/color.engine, skipped if absent)")
            ->type_name("FILE");
        sub->add_option("--type-engine", analyze.typeEngine,
                        "Type engine (default: <engine dir>/type.engine, skipped if absent)")
            ->type_name("FILE");
        sub->add_option("--feature-engine", analyze.featureEngine,
                        "Feature engine (default: <engine dir>/feature.engine, skipped if absent)")
            ->type_name("FILE");
        addPlateOptions(sub, analyze.plate);
        sub->add_flag("--all-plates", "Read every plate found in a vehicle (default: the best one)")
            ->each([&](const std::string&) { analyze.plate.onlyOne = false; });
        sub->add_option("--plate-margin", analyze.plateMargin,
                        "Grow each vehicle box by this fraction of its size on every side before "
                        "searching it for plates")
            ->transform(numberIn(0.0, 1.0, "a fraction of the box size from 0 to 1, e.g. 0.05"))
            ->capture_default_str();
        sub->add_flag("--no-color", noColor, "Skip the colour stage");
        sub->add_flag("--no-type", noType, "Skip the type stage");
        sub->add_flag("--no-plates", noPlates, "Skip the plate stage");
        sub->add_flag("--no-feature", noFeature, "Skip the feature stage");
        sub->add_flag("--normalize", analyze.normalizeFeature,
                      "Write each feature scaled to unit length (default: raw outputs)");
        addTrackOptions(sub, track.options);
    };
    analyze.plate.onlyOne = true;
    const char* const trackText =
        "Tracks: vehicles are followed from frame to frame by box overlap and, with a\n"
        "feature engine, by feature distance; each vehicle of a frame gets \"track\" (its id,\n"
        "or null while its track is not confirmed), and when a track ends one line with a\n"
        "top-level \"track\" sums it up: frames and times, best box, voted label, colour,\n"
        "type and plate text, mean feature. Tracks end with their input.\n\n";

    CLI::App* analyzeCmd = app.add_subcommand(
        "analyze", "The whole chain: vehicles, then colour, type, plates and feature of each");
    analyzeCmd->footer(
        "Vehicles are detected, then each vehicle crop gets its colour, type, plates (read in\n"
        "the crop, reported in image pixels) and feature, from whichever of these engines are\n"
        "given or found in the engine directory. With --track, as 'quarrow track'.\n\n" +
        std::string(trackText) + kExitText);
    addAnalyze(analyzeCmd);
    analyzeCmd->add_flag("--track", track.enabled, "Follow vehicles across frames (as 'track')");

    CLI::App* trackCmd = app.add_subcommand(
        "track", "analyze, with every vehicle followed across frames: one line per track");
    trackCmd->footer(std::string(trackText) + kExitText);
    addAnalyze(trackCmd);

    CLI::App* compareCmd =
        app.add_subcommand("compare", "Distances between saved features, nearest first");
    compareCmd->footer(
        "Reads features saved by encode or analyze. With one file every feature is compared\n"
        "with the others, with two each feature of the first file with every feature of the\n"
        "second. One line per feature: its matches nearest first. Distances are Euclidean\n"
        "between unit-length features: 0 same direction, 1.41 orthogonal, 2 opposite.\n\n" +
        std::string(kExitText));
    compareCmd->add_option("FILE", compare.files, "Feature JSON Lines files ('-': standard input)")
        ->required()
        ->expected(1, 2);
    compareCmd
        ->add_option("--top", compare.top, "Keep the K nearest matches of each feature (0: all)")
        ->type_name("K")
        ->check(wholeNumber(0, "a whole number of matches from 0 up (0: all)"));
    compareCmd->add_option("--max-distance", compare.maxDistance, "Keep matches no farther than D")
        ->type_name("D")
        ->transform(numberIn(0.0, 1e300, "a distance from 0 up (features are 0 to 2 apart)"));
    compareCmd->add_flag("--no-progress", common.noProgress, "No progress line");
    addOutputOptions(compareCmd, common.output);

    SinkCli sinkCli;
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
        addSinkOptions(sub, sinkCli);
        if (sub->get_footer().empty()) {
            sub->footer(kExitText);
        }
    }
    app.get_formatter()->label("SUBCOMMAND", "TASK");
    app.get_formatter()->label("Subcommands", "Tasks");

    // A first word that is neither an option nor a task is a mistyped task.
    if (argc > 1 && argv[1][0] != '-') {
        const std::string first = argv[1];
        std::vector<std::string> tasks;
        std::string names;
        for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
            tasks.push_back(sub->get_name());
            names += (names.empty() ? "" : ", ") + sub->get_name();
        }
        if (std::find(tasks.begin(), tasks.end(), first) == tasks.end()) {
            const std::string near = nearestName(first, tasks);
            std::cerr << "quarrow: unknown task '" << first << "'"
                      << (near.empty() ? "" : " (did you mean " + near + "?)")
                      << "; the tasks: " << names << "\nRun 'quarrow --help' for the tasks.\n";
            return kExitUsage;
        }
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            app.exit(e);  // --help, --version
            return kExitOk;
        }
        reportUsageError(app, argc > 1 ? argv[1] : "", e.what());
        return kExitUsage;
    }

    CLI::App* cmd = app.get_subcommands().front();
    const std::string task = cmd->get_name();
    const bool wantsInputs = task != "compare" && !common.crops;
    if (wantsInputs && common.inputs.empty() && common.lists.empty() && common.cameras.empty() &&
        common.streams.empty()) {
        std::cerr << "quarrow " << task
                  << ": no INPUT given\nRun with --help for more information.\n";
        return kExitUsage;
    }
    // A font that cannot be used is a mistake in the command line, found before any work.
    std::unique_ptr<Annotator> annotator;
    if (!common.drawDir.empty() || !common.font.empty()) {
        annotator = std::make_unique<Annotator>(common.font);
        if (!common.font.empty() && !annotator->hasUnicodeFont()) {
            std::cerr << "quarrow " << task << ": --font: '" << common.font
                      << "' cannot be loaded as a font: give a TrueType or OpenType file "
                         "(.ttf, .otf, .ttc), or leave --font out to use an installed CJK "
                         "font\nRun with --help for more information.\n";
            return kExitUsage;
        }
    }

    if (common.crops &&
        (!common.lists.empty() || !common.cameras.empty() || !common.streams.empty())) {
        std::cerr << "quarrow " << task
                  << ": --crops reads JSON Lines; --list, --camera and --stream do not apply\n";
        return kExitUsage;
    }
    for (const std::string& url : common.streams) {
        std::string why;
        if (!checkStreamUrl(url, why)) {
            std::cerr << "quarrow " << task << ": --stream '" << redactUrl(url) << "': " << why
                      << "\n";
            return kExitUsage;
        }
    }
    if (task == "track") {
        track.enabled = true;
    }
    if (track.enabled) {
        resolveTrackTimeout(track.options);
        // The detector keeps the weak boxes for the tracker's second stage; the frame
        // records keep them only when a track takes them.
        track.keepScore = trackingThresholds(analyze.vehicles.score, track.options);
    }
    limitFfmpegProtocols(!common.streams.empty());
    installStopHandlers();

    Reporter rep(!common.noProgress && stderrIsTerminal());
    rep.setPrefix("quarrow " + task);
    if ((closedAtStart & 2u) != 0) {
        rep.message("cannot write to standard output: it was closed when quarrow started (" +
                    std::string(std::strerror(EBADF)) + ")");
        return kExitFailed;
    }
    if (!divertStdoutToStderr()) {
        rep.message("cannot set up standard output");
        return kExitFailed;
    }
    common.output.tracks = track.enabled;
    if (common.output.quiet && common.output.verbose) {
        std::cerr << "quarrow " << task << ": --quiet and --verbose: give one of them\n";
        return kExitUsage;
    }
    chooseThirdPartyMessages(common.output);
    if (std::string error; !setUpOutput(common.output, rep, error)) {
        rep.message(error);
        return kExitFailed;
    }
    RunState state{rep, nullptr, nullptr, 0};
    if (!common.drawDir.empty()) {
        state.sink = std::make_unique<DrawSink>(common.drawDir);
        std::string error;
        if (!state.sink->prepare(error)) {
            rep.message(error);
            return kExitFailed;
        }
        state.annotator = std::move(annotator);
    }

    // Records go to the sinks too, from before the first one is made; runCli closes them.
    if (const int sinkStatus = startRecordSinks(sinkCli, rep); sinkStatus != kExitOk) {
        return sinkStatus;
    }

    // Engine path -> the option it comes from, for messages.
    std::map<std::string, std::string> optionOf;
    int status = kExitOk;
    try {
        if (task == "compare") {
            status = runCompare(compare, state);
        } else {
            TaskFactory makeJob;
            bool enginesOk = true;
            std::vector<std::string> enginePaths;
            auto need = [&](std::string& path, const std::string& given, const char* option,
                            const char* name) {
                path = enginePath(given, common.engineDir, name);
                optionOf[path] = option;
                enginesOk = checkEngine(path, option, rep) && enginesOk;
            };
            // The labels --classes may name, checked once the engine is loaded.
            const std::vector<std::string>* classes = nullptr;
            if (task == "detect") {
                need(detect.engine, detect.engine, "--vehicle-engine", kVehicleEngineName);
                classes = &detect.classes;
                if (enginesOk) {
                    makeJob = [detect] { return makeDetectTask(detect); };
                }
            } else if (task == "scan") {
                need(scan.engine, scan.engine, "--scan-engine", kScanEngineName);
                classes = &scan.classes;
                if (enginesOk) {
                    makeJob = [scan] { return makeScanTask(scan); };
                }
            } else if (task == "plates") {
                need(plates.plateEngine, plates.plateEngine, "--plate-engine", kPlateEngineName);
                need(plates.charEngine, plates.charEngine, "--char-engine", kCharEngineName);
                if (!plates.regionEngine.empty()) {
                    need(plates.regionEngine, plates.regionEngine, "--region-engine",
                         kRegionEngineName);
                } else if (!plates.noRegion) {
                    plates.regionEngine = existingEngine(common.engineDir, kRegionEngineName);
                }
                if (enginesOk) {
                    makeJob = [plates] { return makePlatesTask(plates); };
                }
            } else if (task == "color") {
                need(colorEngine, colorEngine, "--color-engine", kColorEngineName);
                if (enginesOk) {
                    makeJob = [colorEngine] { return makeColorTask(colorEngine); };
                }
            } else if (task == "type") {
                need(typeEngine, typeEngine, "--type-engine", kTypeEngineName);
                if (enginesOk) {
                    makeJob = [typeEngine] { return makeTypeTask(typeEngine); };
                }
            } else if (task == "encode") {
                need(featureEngine, featureEngine, "--feature-engine", kFeatureEngineName);
                if (enginesOk) {
                    makeJob = [featureEngine, normalize] {
                        return makeEncodeTask(featureEngine, normalize);
                    };
                }
            } else if (task == "analyze" || task == "track") {
                AnalyzeEngines chosen;
                chosen.engineDir = common.engineDir;
                chosen.vehicle = analyze.vehicles.engine;
                chosen.color = analyze.colorEngine;
                chosen.type = analyze.typeEngine;
                chosen.feature = analyze.featureEngine;
                chosen.plate = analyze.plate.plateEngine;
                chosen.chars = analyze.plate.charEngine;
                chosen.region = analyze.plate.regionEngine;
                chosen.noRegion = analyze.plate.noRegion;
                chosen.noColor = noColor;
                chosen.noType = noType;
                chosen.noPlates = noPlates;
                chosen.noFeature = noFeature;
                classes = &analyze.vehicles.classes;
                // What runs, with which file, and why a stage is off: said once.
                std::vector<std::string> stages;
                for (const MissingEngine& m : resolveAnalyzeEngines(chosen, analyze, &stages)) {
                    checkEngine(m.path, m.option, rep);  // names the missing file
                    enginesOk = false;
                }
                for (const auto& [path, option] : {std::pair<std::string, const char*>{
                                                       analyze.vehicles.engine, "--vehicle-engine"},
                                                   {analyze.colorEngine, "--color-engine"},
                                                   {analyze.typeEngine, "--type-engine"},
                                                   {analyze.plate.plateEngine, "--plate-engine"},
                                                   {analyze.plate.charEngine, "--char-engine"},
                                                   {analyze.plate.regionEngine, "--region-engine"},
                                                   {analyze.featureEngine, "--feature-engine"}}) {
                    if (!path.empty()) {
                        optionOf[path] = option;
                    }
                }
                if (enginesOk) {
                    std::string text;
                    for (const std::string& st : stages) {
                        text += (text.empty() ? "" : "; ") + st;
                    }
                    if (!common.output.quiet) {
                        rep.message("stages: " + text);
                    }
                    makeJob = [analyze] { return makeAnalyzeTask(analyze); };
                }
            }
            if (!enginesOk || !makeJob) {
                return kExitFailed;
            }
            // The first pipeline's task is built here, so that its engines are checked
            // before any input is read; further pipelines build their own.
            std::unique_ptr<ImageTask> job = makeJob();
            const std::vector<EngineUse> used = job->engines();
            if (!checkClassCounts(used, common.allowClassMismatch, rep)) {
                return kExitFailed;
            }
            if (classes != nullptr && !used.empty()) {
                for (const std::string& label : *classes) {
                    const std::vector<std::string>& table = used.front().labels;
                    if (std::find(table.begin(), table.end(), label) == table.end()) {
                        rep.message("--classes: '" + label + "' is not a label of the " +
                                    used.front().role + ": give some of " + labelList(table));
                        return kExitUsage;
                    }
                }
            }
            noteRecordedEngines(used, rep);
            if (common.crops) {
                status = runCrops(*job, common, state);
            } else {
                std::vector<std::string> enginePaths;
                for (const EngineUse& e : used) {
                    enginePaths.push_back(e.path);
                }
                std::mutex firstMutex;
                TaskFactory handOut = [&]() -> std::unique_ptr<ImageTask> {
                    {
                        std::lock_guard<std::mutex> lock(firstMutex);
                        if (job) {
                            return std::move(job);
                        }
                    }
                    return makeJob();
                };
                status = runFrames(handOut, enginePaths, common, state, track);
            }
        }
    } catch (const QuarrowError& e) {
        rep.message(describeLoadError(e, optionOf));
        return kExitFailed;
    } catch (const std::exception& e) {
        rep.message(std::string("failed: ") + e.what());
        return kExitFailed;
    }
    rep.finish();
    if (status != kExitFailed && !finishOutput(common.drawDir)) {
        rep.message(outputFailure());
        return kExitFailed;
    }
    if (status != kExitOk) {
        return status;
    }
    if (state.skipped > 0) {
        rep.message(std::to_string(state.skipped) +
                    (state.skipped == 1 ? " input was" : " inputs were") +
                    " skipped (named above)");
        return kExitSkipped;
    }
    return kExitOk;
}

}  // namespace cli
}  // namespace quarrow
