#include "app.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>
#include <opencv2/core/utils/logger.hpp>

#include <quarrow/models/quarrow_error.h>

#include "draw.h"
#include "progress.h"
#include "runs.h"
#include "tasks.h"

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

    CLI::App* analyzeCmd = app.add_subcommand(
        "analyze", "The whole chain: vehicles, then colour, type, plates and feature of each");
    analyzeCmd->footer(
        "Vehicles are detected, then each vehicle crop gets its colour, type, plates (read in\n"
        "the crop, reported in image pixels) and feature, from whichever of these engines are\n"
        "given or found in the engine directory.\n\n" +
        std::string(kExitText));
    addCommon(analyzeCmd, common, false);
    addDetectOptions(analyzeCmd, analyze.vehicles, "--vehicle-engine", kVehicleEngineName);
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
                path = enginePath(given, common.engineDir, name);
                enginesOk = checkEngine(path, option, rep) && enginesOk;
            };
            if (task == "detect") {
                need(detect.engine, detect.engine, "--vehicle-engine", kVehicleEngineName);
                if (enginesOk) {
                    job = makeDetectTask(detect);
                }
            } else if (task == "scan") {
                need(scan.engine, scan.engine, "--scan-engine", kScanEngineName);
                if (enginesOk) {
                    job = makeScanTask(scan);
                }
            } else if (task == "plates") {
                need(plates.plateEngine, plates.plateEngine, "--plate-engine", kPlateEngineName);
                need(plates.charEngine, plates.charEngine, "--char-engine", kCharEngineName);
                if (enginesOk) {
                    job = makePlatesTask(plates);
                }
            } else if (task == "color") {
                need(colorEngine, colorEngine, "--color-engine", kColorEngineName);
                if (enginesOk) {
                    job = makeColorTask(colorEngine);
                }
            } else if (task == "type") {
                need(typeEngine, typeEngine, "--type-engine", kTypeEngineName);
                if (enginesOk) {
                    job = makeTypeTask(typeEngine);
                }
            } else if (task == "encode") {
                need(featureEngine, featureEngine, "--feature-engine", kFeatureEngineName);
                if (enginesOk) {
                    job = makeEncodeTask(featureEngine);
                }
            } else if (task == "analyze") {
                AnalyzeEngines chosen;
                chosen.engineDir = common.engineDir;
                chosen.vehicle = analyze.vehicles.engine;
                chosen.color = analyze.colorEngine;
                chosen.type = analyze.typeEngine;
                chosen.feature = analyze.featureEngine;
                chosen.plate = analyze.plate.plateEngine;
                chosen.chars = analyze.plate.charEngine;
                chosen.noColor = noColor;
                chosen.noType = noType;
                chosen.noPlates = noPlates;
                chosen.noFeature = noFeature;
                for (const MissingEngine& m : resolveAnalyzeEngines(chosen, analyze)) {
                    checkEngine(m.path, m.option, rep);  // names the missing file
                    enginesOk = false;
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
