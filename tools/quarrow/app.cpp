#include "app.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>
#include <opencv2/core/utils/logger.hpp>

#include <quarrow/models/quarrow_error.h>
#include <quarrow/util/algorithm_util.h>

#include "draw.h"
#include "frames.h"
#include "inputs.h"
#include "json_records.h"
#include "progress.h"
#include "tasks.h"

namespace quarrow {
namespace cli {

namespace fs = std::filesystem;

namespace {

const char* const kExitText =
    "Exit status: 0 success, 1 the run failed (an engine could not be loaded, the output\n"
    "could not be written), 2 usage error, 3 completed but some inputs could not be read\n"
    "and were skipped (each one is named on standard error).";

// Default engine file names inside the engine directory.
const char* const kVehicleEngine = "vehicle.engine";
const char* const kScanEngine = "scan.engine";
const char* const kPlateEngine = "plate.engine";
const char* const kCharEngine = "char.engine";
const char* const kColorEngine = "color.engine";
const char* const kTypeEngine = "type.engine";
const char* const kFeatureEngine = "feature.engine";

struct CommonOptions {
    std::vector<std::string> inputs;
    int every = 1;
    std::string drawDir;
    std::string font;
    bool noProgress = false;
    std::string engineDir;
    bool crops = false;
};

struct CompareOptions {
    std::vector<std::string> files;
    size_t top = 0;
    double maxDistance = std::numeric_limits<double>::infinity();
};

// An engine option left empty means <engine dir>/<default name>.
std::string enginePath(const std::string& given, const CommonOptions& c, const char* name) {
    if (!given.empty()) {
        return given;
    }
    return (fs::path(c.engineDir.empty() ? "." : c.engineDir) / name).string();
}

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

std::string describeLoadError(const QuarrowError& e) {
    std::string why;
    if (e.condition() == "ret == 0") {
        switch (e.status()) {
            case -1:
                why = "no GPU device to load it on";
                break;
            case -3:
                why = "the file cannot be opened";
                break;
            case -5:
                why = std::string("not an engine this build (") + QUARROW_CLI_PLATFORM +
                      " platform) can load";
                break;
            default:
                break;
        }
    }
    if (e.condition() != "ret == 0" && e.path().empty()) {
        return std::string("the engine does not fit this task: ") + e.what();
    }
    std::string text = "cannot load the engine";
    if (!e.path().empty()) {
        text += " '" + e.path() + "'";
    }
    text += ": ";
    text += why.empty() ? e.what() : why + " (" + e.what() + ")";
    return text;
}

json recordHead(const std::string& source, long frame, const cv::Mat& image) {
    json r;
    r["source"] = source;
    r["frame"] = frame;
    r["width"] = image.cols;
    r["height"] = image.rows;
    return r;
}

// Where the JSON Lines go: the original standard output. Flushed per line so that a
// pipeline downstream sees each record as soon as it is made.
FILE* g_jsonOut = stdout;

bool emit(const json& record) {
    const std::string line = dumpLine(record) + '\n';
    return std::fwrite(line.data(), 1, line.size(), g_jsonOut) == line.size() &&
           std::fflush(g_jsonOut) == 0;
}

// The library and its runtimes print log lines on standard output (the inference
// runtime's log sink, a feature model's diagnostic). Standard output is kept for the JSON
// alone: the JSON stream gets a private copy of the descriptor and descriptor 1 is
// pointed at standard error, so every other line printed lands there.
bool divertStdoutToStderr() {
    std::cout.flush();
    std::fflush(stdout);
    const int jsonFd = dup(STDOUT_FILENO);
    if (jsonFd < 0) {
        return false;
    }
    FILE* out = fdopen(jsonFd, "w");
    if (out == nullptr) {
        close(jsonFd);
        return false;
    }
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fclose(out);
        return false;
    }
    g_jsonOut = out;
    return true;
}

struct RunState {
    Reporter& rep;
    std::unique_ptr<Annotator> annotator;
    std::unique_ptr<DrawSink> sink;
    size_t skipped = 0;
};

cv::Mat annotated(RunState& s, const cv::Mat& frame, const json& record) {
    cv::Mat canvas = frame.clone();
    s.annotator->annotate(canvas, record);
    return canvas;
}

void drawRecord(RunState& s, const cv::Mat& frame, const json& record, const fs::path& name,
                const fs::path& source) {
    if (!s.sink) {
        return;
    }
    std::string error;
    if (!s.sink->write(name, source, annotated(s, frame, record), error)) {
        s.rep.message(error);
        ++s.skipped;
    }
}

// Images, directories and videos through one task.
int runFrames(ImageTask& task, const CommonOptions& c, RunState& s) {
    const InputList list = enumerateInputs(c.inputs);
    for (const std::string& p : list.problems) {
        s.rep.message(p);
        ++s.skipped;
    }
    s.rep.begin(list.items.size(), "files");
    if (s.sink) {
        for (const InputItem& item : list.items) {
            s.sink->protect(item.path);
        }
    }
    FrameReader reader(c.every);
    for (const InputItem& item : list.items) {
        std::string error;
        if (!reader.open(item, error)) {
            s.rep.message("cannot read '" + item.source + "': " + error);
            ++s.skipped;
            s.rep.fileDone();
            continue;
        }
        s.rep.fileStarted(reader.frameCountHint());
        cv::Mat frame;
        long index = 0;
        long frames = 0;
        // A video's annotated copy is a video; a failure to write it is reported once.
        bool videoOpen = false;
        bool videoFailed = false;
        while (reader.next(frame, index)) {
            ++frames;
            std::vector<cv::Mat> batch{frame};
            std::vector<json> out;
            try {
                task.run(batch, out);
            } catch (const cv::Exception& e) {
                s.rep.message("'" + item.source + "' frame " + std::to_string(index) +
                              " failed: " + e.what());
                ++s.skipped;
                continue;
            }
            json record = recordHead(item.source, index, frame);
            record[task.key()] = out.empty() ? json() : std::move(out[0]);
            if (!emit(record)) {
                s.rep.message("cannot write to standard output");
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
            s.rep.frameDone();
        }
        if (videoOpen) {
            s.sink->endVideo();
        }
        if (item.kind == InputKind::kVideo && frames == 0) {
            s.rep.message("cannot read '" + item.source + "': no frame could be decoded");
            ++s.skipped;
        }
        s.rep.fileDone();
    }
    return kExitOk;
}

// Reads JSON Lines from each named file ("-" or none: standard input) and calls onLine
// with every parsed object; malformed lines are reported and skipped.
template <class OnLine>
bool forEachJsonLine(const std::vector<std::string>& files, RunState& s, OnLine onLine) {
    std::vector<std::string> names = files;
    if (names.empty()) {
        names.push_back("-");
    }
    for (const std::string& name : names) {
        std::ifstream file;
        std::istream* in = &std::cin;
        const std::string shown = name == "-" ? std::string("standard input") : name;
        if (name == "-" && isatty(STDIN_FILENO) == 1) {
            s.rep.message("reading JSON Lines from standard input (end with Ctrl-D)");
        }
        if (name != "-") {
            std::error_code ec;
            if (fs::is_directory(name, ec)) {
                s.rep.message("cannot read '" + name + "': a directory, not JSON Lines");
                ++s.skipped;
                continue;
            }
            file.open(name);
            if (!file) {
                s.rep.message("cannot read '" + name + "'");
                ++s.skipped;
                continue;
            }
            in = &file;
        }
        std::string line;
        long number = 0;
        bool anyJson = false;
        while (std::getline(*in, line)) {
            ++number;
            if (line.find_first_not_of(" \t\r") == std::string::npos) {
                continue;
            }
            json j = json::parse(line, nullptr, false);
            if (j.is_discarded()) {
                if (!anyJson) {
                    // Not JSON Lines at all (an image given by mistake): one message.
                    s.rep.message(shown + ":" + std::to_string(number) +
                                  ": not JSON Lines, file skipped");
                    ++s.skipped;
                    break;
                }
                s.rep.message(shown + ":" + std::to_string(number) + ": not a JSON line, skipped");
                ++s.skipped;
                continue;
            }
            anyJson = true;
            if (!onLine(j, shown, number)) {
                return false;
            }
            s.rep.fileDone();
        }
    }
    return true;
}

// color / type / encode over the vehicles of detect JSON Lines.
int runCrops(ImageTask& task, const CommonOptions& c, RunState& s) {
    s.rep.begin(0, "lines");
    FrameCache cache;
    bool outputFailed = false;
    forEachJsonLine(c.inputs, s, [&](json& record, const std::string& where, long number) {
        const std::string at = where + ":" + std::to_string(number) + ": ";
        const auto src = record.find("source");
        const auto vehicles = record.find("vehicles");
        if (!record.is_object() || src == record.end() || !src->is_string() ||
            vehicles == record.end() || !vehicles->is_array()) {
            s.rep.message(at +
                          "no \"source\" and \"vehicles\" (expected the output of "
                          "'quarrow detect'), skipped");
            ++s.skipped;
            return true;
        }
        const std::string source = src->get<std::string>();
        const auto fr = record.find("frame");
        const long frame = fr != record.end() && fr->is_number_integer() ? fr->get<long>() : 0;
        cv::Mat image;
        std::string error;
        if (!cache.get(source, frame, image, error)) {
            s.rep.message(at + "cannot read '" + source + "' frame " + std::to_string(frame) +
                          ": " + error);
            ++s.skipped;
            return true;
        }
        try {
            runOnCrops(task, image, *vehicles);
        } catch (const cv::Exception& e) {
            s.rep.message(at + "failed: " + std::string(e.what()));
            ++s.skipped;
            return true;
        }
        if (!emit(record)) {
            s.rep.message("cannot write to standard output");
            outputFailed = true;
            return false;
        }
        const fs::path name = hasImageExtension(source)
                                  ? DrawSink::imageName(fs::path(source).filename())
                                  : DrawSink::frameName(fs::path(source).filename(), frame);
        drawRecord(s, image, record, name, source);
        s.rep.frameDone();
        return true;
    });
    return outputFailed ? kExitFailed : kExitOk;
}

struct FeatureEntry {
    json id;
    std::vector<float> feature;
};

// Distances between saved features: within one file (every pair) or from each feature
// of the first file to every feature of the second.
int runCompare(const CompareOptions& o, RunState& s) {
    std::vector<std::vector<FeatureEntry>> sets;
    for (const std::string& file : o.files) {
        std::vector<FeatureEntry> entries;
        forEachJsonLine({file}, s, [&](json& j, const std::string& where, long number) {
            std::vector<float> f;
            if (featureFromJson(j, f)) {
                entries.push_back({json{{"source", where}, {"line", number}}, f});
                return true;
            }
            if (!j.is_object()) {
                s.rep.message(where + ":" + std::to_string(number) + ": no feature, skipped");
                ++s.skipped;
                return true;
            }
            json base;
            base["source"] = stringField(j, "source", where);
            base["frame"] = intField(j, "frame");
            bool any = false;
            const auto top = j.find("feature");
            if (top != j.end() && featureFromJson(*top, f)) {
                entries.push_back({base, f});
                any = true;
            }
            const auto vehicles = j.find("vehicles");
            if (vehicles != j.end() && vehicles->is_array()) {
                for (size_t v = 0; v < vehicles->size(); ++v) {
                    const json& veh = (*vehicles)[v];
                    if (!veh.is_object()) {
                        continue;
                    }
                    const auto vf = veh.find("feature");
                    if (vf != veh.end() && featureFromJson(*vf, f)) {
                        json id = base;
                        id["vehicle"] = v;
                        for (const char* k : {"x", "y", "width", "height"}) {
                            id["box"][k] = intField(veh, k);
                        }
                        entries.push_back({id, f});
                        any = true;
                    }
                }
            }
            if (!any) {
                s.rep.message(where + ":" + std::to_string(number) +
                              ": no feature (expected the output of 'quarrow encode'), skipped");
                ++s.skipped;
            }
            return true;
        });
        sets.push_back(std::move(entries));
    }
    const bool sameSet = sets.size() == 1;
    const std::vector<FeatureEntry>& queries = sets[0];
    const std::vector<FeatureEntry>& gallery = sameSet ? sets[0] : sets[1];
    for (const std::vector<FeatureEntry>* set : {&queries, &gallery}) {
        for (const FeatureEntry& e : *set) {
            if (e.feature.size() != queries.front().feature.size()) {
                s.rep.message("features of different lengths (" +
                              std::to_string(queries.front().feature.size()) + " and " +
                              std::to_string(e.feature.size()) +
                              "): compare features made with one engine");
                return kExitFailed;
            }
        }
    }
    for (size_t q = 0; q < queries.size(); ++q) {
        std::vector<std::pair<double, size_t>> scored;
        for (size_t g = 0; g < gallery.size(); ++g) {
            if (sameSet && g == q) {
                continue;
            }
            const double d = calVectorDistance(queries[q].feature, gallery[g].feature);
            if (!(d > o.maxDistance)) {
                scored.emplace_back(d, g);
            }
        }
        // Nearest first; NaN distances (all-zero features) last, in file order.
        std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
            if (std::isnan(a.first) || std::isnan(b.first)) {
                return !std::isnan(a.first) && std::isnan(b.first);
            }
            return a.first < b.first;
        });
        if (o.top > 0 && scored.size() > o.top) {
            scored.resize(o.top);
        }
        json matches = json::array();
        for (const auto& [d, g] : scored) {
            json m = gallery[g].id;
            m["distance"] = d;
            matches.push_back(std::move(m));
        }
        json line;
        line["query"] = queries[q].id;
        line["matches"] = std::move(matches);
        if (!emit(line)) {
            s.rep.message("cannot write to standard output");
            return kExitFailed;
        }
        s.rep.frameDone();
    }
    return kExitOk;
}

void addCommon(CLI::App* sub, CommonOptions& c, bool cropsMode) {
    sub->add_option("INPUT", c.inputs,
                    cropsMode ? "Image files, directories (searched recursively for images) "
                                "and video files; with --crops, JSON Lines files of a detect "
                                "run ('-' or none: standard input)"
                              : "Image files, directories (searched recursively for images) "
                                "and video files");
    sub->add_option("--every", c.every, "Analyse every Nth frame of a video")
        ->check(CLI::PositiveNumber)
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
    sub->add_option("--engine-dir", c.engineDir,
                    "Directory of the default engine files (vehicle.engine, scan.engine, "
                    "plate.engine, char.engine, color.engine, type.engine, feature.engine); "
                    "default: the current directory")
        ->envname("QUARROW_ENGINE_DIR")
        ->type_name("DIR");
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
    sub->add_option("--score", d.score, "Score threshold: keep boxes scoring above it")
        ->check(CLI::Range(0.0f, 1.0f))
        ->capture_default_str();
    sub->add_option("--iou", d.iou, "Overlap (IoU) threshold of non-maximum suppression")
        ->check(CLI::Range(0.0f, 1.0f))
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
        ->check(CLI::Range(0.0f, 1.0f))
        ->capture_default_str();
    sub->add_option("--plate-iou", p.plateIou, "Plate overlap (IoU) threshold")
        ->check(CLI::Range(0.0f, 1.0f))
        ->capture_default_str();
    sub->add_option("--char-score", p.charScore, "Character score threshold")
        ->check(CLI::Range(0.0f, 1.0f))
        ->capture_default_str();
    sub->add_option("--char-iou", p.charIou, "Character overlap (IoU) threshold")
        ->check(CLI::Range(0.0f, 1.0f))
        ->capture_default_str();
}

}  // namespace

int runCli(int argc, char** argv) {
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
                           "quarrow compare features.jsonl --top 5\n\n") +
               kExitText);

    CommonOptions common;
    DetectOptions detect;
    DetectOptions scan;
    PlateOptions plates;
    std::string colorEngine, typeEngine, featureEngine;
    AnalyzeOptions analyze;
    bool noColor = false, noType = false, noPlates = false, noFeature = false;
    CompareOptions compare;

    CLI::App* detectCmd = app.add_subcommand(
        "detect", "Find vehicles: boxes labelled car, bus or truck (\"vehicles\")");
    addCommon(detectCmd, common, false);
    addDetectOptions(detectCmd, detect, "--vehicle-engine", kVehicleEngine);

    CLI::App* scanCmd = app.add_subcommand(
        "scan", "Find vehicles and vehicle parts: nine labels, wheels included (\"parts\")");
    addCommon(scanCmd, common, false);
    addDetectOptions(scanCmd, scan, "--scan-engine", kScanEngine);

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

    CLI::App* analyzeCmd = app.add_subcommand(
        "analyze", "The whole chain: vehicles, then colour, type, plates and feature of each");
    analyzeCmd->footer(
        "Vehicles are detected, then each vehicle crop gets its colour, type, plates (read in\n"
        "the crop, reported in image pixels) and feature, from whichever of these engines are\n"
        "given or found in the engine directory.\n\n" +
        std::string(kExitText));
    addCommon(analyzeCmd, common, false);
    addDetectOptions(analyzeCmd, analyze.vehicles, "--vehicle-engine", kVehicleEngine);
    analyzeCmd
        ->add_option("--color-engine", analyze.colorEngine,
                     "Colour engine (default: <engine dir>/color.engine, skipped if absent)")
        ->type_name("FILE");
    analyzeCmd
        ->add_option("--type-engine", analyze.typeEngine,
                     "Type engine (default: <engine dir>/type.engine, skipped if absent)")
        ->type_name("FILE");
    analyzeCmd
        ->add_option("--feature-engine", analyze.featureEngine,
                     "Feature engine (default: <engine dir>/feature.engine, skipped if absent)")
        ->type_name("FILE");
    addPlateOptions(analyzeCmd, analyze.plate);
    analyze.plate.onlyOne = true;
    analyzeCmd
        ->add_flag("--all-plates", "Read every plate found in a vehicle (default: the best one)")
        ->each([&](const std::string&) { analyze.plate.onlyOne = false; });
    analyzeCmd
        ->add_option("--plate-margin", analyze.plateMargin,
                     "Grow each vehicle box by this fraction of its size on every side before "
                     "searching it for plates")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str();
    analyzeCmd->add_flag("--no-color", noColor, "Skip the colour stage");
    analyzeCmd->add_flag("--no-type", noType, "Skip the type stage");
    analyzeCmd->add_flag("--no-plates", noPlates, "Skip the plate stage");
    analyzeCmd->add_flag("--no-feature", noFeature, "Skip the feature stage");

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
    compareCmd->add_option("--top", compare.top, "Keep the K nearest matches of each feature")
        ->type_name("K");
    compareCmd->add_option("--max-distance", compare.maxDistance, "Keep matches no farther than D")
        ->type_name("D")
        ->check(CLI::NonNegativeNumber);
    compareCmd->add_flag("--no-progress", common.noProgress, "No progress line");

    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
        if (sub->get_footer().empty()) {
            sub->footer(kExitText);
        }
    }
    app.get_formatter()->label("SUBCOMMAND", "TASK");
    app.get_formatter()->label("Subcommands", "Tasks");

    // A first word that is neither an option nor a task is a mistyped task.
    if (argc > 1 && argv[1][0] != '-') {
        const std::string first = argv[1];
        bool known = false;
        std::string names;
        for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
            known = known || sub->get_name() == first;
            names += (names.empty() ? "" : ", ") + sub->get_name();
        }
        if (!known) {
            std::cerr << "quarrow: unknown task '" << first << "' (tasks: " << names
                      << ")\nRun with --help for more information.\n";
            return kExitUsage;
        }
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }

    CLI::App* cmd = app.get_subcommands().front();
    const std::string task = cmd->get_name();
    const bool wantsInputs = task != "compare" && !common.crops;
    if (wantsInputs && common.inputs.empty()) {
        std::cerr << "quarrow " << task
                  << ": no INPUT given\nRun with --help for more information.\n";
        return kExitUsage;
    }

    Reporter rep(!common.noProgress && stderrIsTerminal());
    if (!divertStdoutToStderr()) {
        rep.message("cannot set up standard output");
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
        state.annotator = std::make_unique<Annotator>(common.font);
        if (!common.font.empty() && !state.annotator->hasUnicodeFont()) {
            rep.message("cannot load the font '" + common.font +
                        "'; non-ASCII text is drawn as '?'");
        }
    }

    int status = kExitOk;
    try {
        if (task == "compare") {
            status = runCompare(compare, state);
        } else {
            std::unique_ptr<ImageTask> job;
            bool enginesOk = true;
            auto need = [&](std::string& path, const std::string& given, const char* option,
                            const char* name) {
                path = enginePath(given, common, name);
                enginesOk = checkEngine(path, option, rep) && enginesOk;
            };
            if (task == "detect") {
                need(detect.engine, detect.engine, "--vehicle-engine", kVehicleEngine);
                if (enginesOk) {
                    job = makeDetectTask(detect);
                }
            } else if (task == "scan") {
                need(scan.engine, scan.engine, "--scan-engine", kScanEngine);
                if (enginesOk) {
                    job = makeScanTask(scan);
                }
            } else if (task == "plates") {
                need(plates.plateEngine, plates.plateEngine, "--plate-engine", kPlateEngine);
                need(plates.charEngine, plates.charEngine, "--char-engine", kCharEngine);
                if (enginesOk) {
                    job = makePlatesTask(plates);
                }
            } else if (task == "color") {
                need(colorEngine, colorEngine, "--color-engine", kColorEngine);
                if (enginesOk) {
                    job = makeColorTask(colorEngine);
                }
            } else if (task == "type") {
                need(typeEngine, typeEngine, "--type-engine", kTypeEngine);
                if (enginesOk) {
                    job = makeTypeTask(typeEngine);
                }
            } else if (task == "encode") {
                need(featureEngine, featureEngine, "--feature-engine", kFeatureEngine);
                if (enginesOk) {
                    job = makeEncodeTask(featureEngine);
                }
            } else if (task == "analyze") {
                need(analyze.vehicles.engine, analyze.vehicles.engine, "--vehicle-engine",
                     kVehicleEngine);
                // A stage given on the command line must load; a default one runs only
                // when its file is in the engine directory.
                auto optional = [&](std::string& path, bool off, const char* option,
                                    const char* name) {
                    if (off) {
                        path.clear();
                    } else if (!path.empty()) {
                        enginesOk = checkEngine(path, option, rep) && enginesOk;
                    } else if (fileExists(enginePath("", common, name))) {
                        path = enginePath("", common, name);
                    }
                };
                optional(analyze.colorEngine, noColor, "--color-engine", kColorEngine);
                optional(analyze.typeEngine, noType, "--type-engine", kTypeEngine);
                optional(analyze.featureEngine, noFeature, "--feature-engine", kFeatureEngine);
                const bool platesGiven =
                    !analyze.plate.plateEngine.empty() || !analyze.plate.charEngine.empty();
                if (!noPlates && platesGiven) {
                    need(analyze.plate.plateEngine, analyze.plate.plateEngine, "--plate-engine",
                         kPlateEngine);
                    need(analyze.plate.charEngine, analyze.plate.charEngine, "--char-engine",
                         kCharEngine);
                    analyze.plates = true;
                } else if (!noPlates) {
                    const std::string p = enginePath("", common, kPlateEngine);
                    const std::string ch = enginePath("", common, kCharEngine);
                    if (fileExists(p) && fileExists(ch)) {
                        analyze.plate.plateEngine = p;
                        analyze.plate.charEngine = ch;
                        analyze.plates = true;
                    }
                }
                if (enginesOk) {
                    job = makeAnalyzeTask(analyze);
                }
            }
            if (!enginesOk || !job) {
                return kExitFailed;
            }
            status = common.crops ? runCrops(*job, common, state) : runFrames(*job, common, state);
        }
    } catch (const QuarrowError& e) {
        rep.message(describeLoadError(e));
        return kExitFailed;
    } catch (const std::exception& e) {
        rep.message(std::string("failed: ") + e.what());
        return kExitFailed;
    }
    rep.finish();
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
