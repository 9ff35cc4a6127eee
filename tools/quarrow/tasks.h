#pragma once

// The per-image work of each task: front ends built from engine paths and thresholds,
// results turned into JSON.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

namespace quarrow {

class VehicleDetector;
class VehicleScanner;
class VehiclePlateDetector;
class VehicleColorClassifier;
class VehicleTypeClassifier;
class VehicleFeatureEncoder;

namespace cli {

using json = nlohmann::ordered_json;

// One engine a task loaded: what it gives beside what the task reads from it.
struct EngineUse {
    std::string role;  // "vehicle detector", "plate detector", "character reader", ...
    std::string path;
    // Classes the engine scores; for a feature engine, the feature length.
    int classes = 0;
    // The labels the task reads the classes with; empty for a feature engine.
    std::vector<std::string> labels;
};

// One task over images: one JSON value per image, in order, stored in the record under
// key(). Constructors throw QuarrowError when an engine cannot be loaded; one whose
// bindings do not fit the task (no path of its own in the error) gets the engine's path.
class ImageTask {
  public:
    virtual ~ImageTask() = default;
    virtual const char* key() const = 0;
    // images: 8-bit BGR, non-empty. out is replaced.
    virtual void run(std::vector<cv::Mat>& images, std::vector<json>& out) = 0;
    // The engines this task loaded, in load order.
    virtual std::vector<EngineUse> engines() const { return {}; }
};

// Default thresholds: those the bundled demo models are evaluated with. Characters of a
// plate never overlap much, hence the low overlap thresholds of the plate stages.
struct DetectOptions {
    std::string engine;
    float score = 0.4f;
    float iou = 0.45f;
    // Keep only boxes with these labels (empty: all), then at most maxDet boxes per image,
    // highest score first (0: no limit).
    std::vector<std::string> classes;
    size_t maxDet = 0;
};

// The least character score of a valid read by default: none. The demo engines read
// plates exactly with a character as low as 0.26 (blurred; 0.29 clean), while the
// mirror images of plates that pass the format and the layout score 0.62 and more, so no
// least score tells them apart there; --min-char-score sets one for other engines.
constexpr float kDefaultMinCharScore = 0.0f;

struct PlateOptions {
    std::string plateEngine;
    std::string charEngine;
    float plateScore = 0.4f;
    float plateIou = 0.3f;
    float charScore = 0.25f;
    float charIou = 0.3f;
    bool onlyOne = false;
    // Reading: characters in two rows read top row first (the tool's default: two-row
    // yellow plates are common, and one-row plates read the same); texts listed per plate
    // under "candidates" (0: no list).
    bool twoRows = true;
    int candidates = 0;
    // Reads that are not valid corrected through confusable characters (rawText keeps the
    // read); valid only when every character scores at least minCharScore.
    bool correct = true;
    float minCharScore = kDefaultMinCharScore;
    // The region-character engine ("" for none; resolved by the caller).
    std::string regionEngine;
    bool noRegion = false;  // the tool's --no-region: <engine dir>/region.engine not looked for
    // Reads kept: plate score at least minPlateScore and, with validOnly, a text that is a
    // valid plate number. Applied after reading (and after onlyOne's choice).
    float minPlateScore = 0.0f;
    bool validOnly = false;
};

// "vehicles": boxes labelled "car", "bus", "truck".
std::unique_ptr<ImageTask> makeDetectTask(const DetectOptions& o);
// "parts": boxes with the nine vehicle and part labels.
std::unique_ptr<ImageTask> makeScanTask(const DetectOptions& o);
// "plates": plate rectangles with colour and text, the detected box, scores, the format
// check and, when asked for, candidate texts.
std::unique_ptr<ImageTask> makePlatesTask(const PlateOptions& o);
// "color" / "type": one classification per image.
std::unique_ptr<ImageTask> makeColorTask(const std::string& engine);
std::unique_ptr<ImageTask> makeTypeTask(const std::string& engine);
// "feature": one feature vector per image: the raw network outputs, or scaled to unit
// length with normalize.
std::unique_ptr<ImageTask> makeEncodeTask(const std::string& engine, bool normalize = false);

// feature scaled to unit length (each entry divided by the Euclidean length in double, as
// calVectorDistance scales); an all-zero or non-finite feature becomes all NaN.
std::vector<float> unitLength(const std::vector<float>& feature);

// The whole chain: vehicles detected, then each vehicle crop (the box clipped to the
// image) classified and encoded by whichever stages are given, and its plates read in
// the crop and reported in image pixels. A vehicle whose box leaves no pixel inside the
// image gets null classifications and features and no plates.
struct AnalyzeOptions {
    DetectOptions vehicles;
    std::string colorEngine;    // "" skips the stage
    std::string typeEngine;     // "" skips the stage
    std::string featureEngine;  // "" skips the stage
    bool normalizeFeature = false;
    bool plates = false;
    PlateOptions plate;
    // Plates are searched in the vehicle box grown by this fraction of its width and
    // height on every side (clipped to the image): a box that ends at the plate's outer
    // edge would otherwise cut off its first or last character.
    double plateMargin = 0.05;
};
std::unique_ptr<ImageTask> makeAnalyzeTask(const AnalyzeOptions& o);

// Default engine file names inside an engine directory.
extern const char* const kVehicleEngineName;  // "vehicle.engine"
extern const char* const kScanEngineName;     // "scan.engine"
extern const char* const kPlateEngineName;    // "plate.engine"
extern const char* const kCharEngineName;     // "char.engine"
extern const char* const kRegionEngineName;   // "region.engine"
extern const char* const kColorEngineName;    // "color.engine"
extern const char* const kTypeEngineName;     // "type.engine"
extern const char* const kFeatureEngineName;  // "feature.engine"

// <engineDir>/<name>, or given when it is not empty; an empty engineDir is ".".
std::string enginePath(const std::string& given, const std::string& engineDir, const char* name);
// <engineDir>/<name> when that is a file, else "".
std::string existingEngine(const std::string& engineDir, const char* name);

// The engines of the analysis chain as a user chooses them: "" means the default file
// in engineDir. The vehicle engine is always needed; a stage given by path must load,
// a default one runs only when its file exists (plates need both of their files).
struct AnalyzeEngines {
    std::string engineDir;
    std::string vehicle, color, type, feature, plate, chars;
    // The region engine: given, or <engineDir>/region.engine when there and not noRegion.
    std::string region;
    bool noRegion = false;
    bool noColor = false, noType = false, noPlates = false, noFeature = false;
};

// An engine that must load but whose file is missing, with the command-line option that
// names it ("--vehicle-engine", "--color-engine", ...).
struct MissingEngine {
    std::string path;
    const char* option;
};

// Sets the engine paths and the plates flag of o (its thresholds are kept) and returns
// the engines that must load but whose files are not there, in chain order. With
// stages, appends one text per stage in chain order: the file(s) it runs with, or why it
// is off ("vehicles 'e/vehicle.engine'", "type off (--no-type)", "plates off (no
// 'e/char.engine'; ...)").
std::vector<MissingEngine> resolveAnalyzeEngines(const AnalyzeEngines& e, AnalyzeOptions& o,
                                                 std::vector<std::string>* stages = nullptr);

// "car, bus, truck"; long tables are shortened in the middle.
std::string labelList(const std::vector<std::string>& labels);

// What is wrong with an engine whose class count differs from the task's label table
// ("'e/color.engine' gives 9 classes; the colour classifier reads 10: ..."); "" when it fits
// (or the engine has no labels: a feature engine).
std::string classCountProblem(const EngineUse& e);

// The box of a JSON record clipped to an image of the given size (possibly empty).
cv::Rect clippedBox(const json& box, cv::Size image);
// The same, after growing the box by margin times its width and height on every side.
cv::Rect grownBox(const json& box, double margin, cv::Size image);

// Runs task on the crops of the vehicles of record (each box clipped to image) and sets
// each vehicle's task key; vehicles without pixels get null.
void runOnCrops(ImageTask& task, const cv::Mat& image, json& vehicles);

}  // namespace cli
}  // namespace quarrow
