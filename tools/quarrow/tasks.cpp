#include "tasks.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <quarrow/models/vehicle_color_classifier.h>
#include <quarrow/models/vehicle_detector.h>
#include <quarrow/models/vehicle_feature_encoder.h>
#include <quarrow/models/vehicle_plate_detector.h>
#include <quarrow/models/vehicle_scanner.h>
#include <quarrow/models/vehicle_type_classifier.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <quarrow/models/detect_model.h>
#include <quarrow/models/quarrow_error.h>

#include "json_records.h"

namespace quarrow {
namespace cli {

namespace {

// A load error without a file of its own (bindings that do not fit the model) names the
// engine it came from.
[[noreturn]] void rethrowWithPath(const std::string& path) {
    try {
        throw;
    } catch (const QuarrowError& e) {
        if (!e.path().empty()) {
            throw;
        }
        throw QuarrowError(e.condition(), e.status(), path);
    }
}

// Boxes come highest score first: the label filter keeps that order, and the limit keeps
// the first ones.
void keepBoxes(std::vector<ObjBox>& boxes, const DetectOptions& o) {
    if (!o.classes.empty()) {
        boxes.erase(std::remove_if(boxes.begin(), boxes.end(),
                                   [&](const ObjBox& b) {
                                       return std::find(o.classes.begin(), o.classes.end(),
                                                        b.label) == o.classes.end();
                                   }),
                    boxes.end());
    }
    if (o.maxDet > 0 && boxes.size() > o.maxDet) {
        boxes.resize(o.maxDet);
    }
}

// Which of two detection engines loaded in turn made the loading fail: the first unless
// it loads alone (only asked after a failure).
std::string failingDetectEngine(const std::string& first, const std::string& second) {
    try {
        DetectModel probe(first, 0.5f, 0.5f);
    } catch (const QuarrowError&) {
        return first;
    }
    return second;
}

json boxesToJson(const std::vector<ObjBox>& boxes) {
    json arr = json::array();
    for (const ObjBox& b : boxes) {
        arr.push_back(toJson(b));
    }
    return arr;
}

// Plates read in a crop at offset, in pixels of the whole image.
json platesToJson(const std::vector<Plate>& plates, bool withCandidates,
                  cv::Point offset = cv::Point()) {
    json arr = json::array();
    for (Plate p : plates) {
        p.x += offset.x;
        p.y += offset.y;
        p.box.x += offset.x;
        p.box.y += offset.y;
        arr.push_back(toJson(p, withCandidates));
    }
    return arr;
}

PlateReadOptions readOptions(const PlateOptions& o) {
    PlateReadOptions r;
    r.twoRows = o.twoRows;
    r.candidates = o.candidates;
    r.correct = o.correct;
    r.minCharScore = o.minCharScore;
    r.checkLayout = true;
    r.regionEngine = o.regionEngine;
    return r;
}

class DetectTask : public ImageTask {
  public:
    explicit DetectTask(const DetectOptions& o) try
        : m_detector(o.engine, o.score, o.iou), m_options(o) {
    } catch (...) {
        rethrowWithPath(o.engine);
    }
    const char* key() const override { return "vehicles"; }
    void run(std::vector<cv::Mat>& images, std::vector<json>& out) override {
        std::vector<std::vector<ObjBox>> boxes;
        detect(images, boxes);
        out.clear();
        for (const auto& list : boxes) {
            out.push_back(boxesToJson(list));
        }
    }
    // The boxes kept by --classes and --max-det, for the analysis chain.
    void detect(std::vector<cv::Mat>& images, std::vector<std::vector<ObjBox>>& boxes) {
        m_detector.detect(images, boxes);
        for (auto& list : boxes) {
            keepBoxes(list, m_options);
        }
    }
    std::vector<EngineUse> engines() const override {
        return {
            {"vehicle detector", m_options.engine, m_detector.classCount(), m_detector.labels()}};
    }

  private:
    VehicleDetector m_detector;
    DetectOptions m_options;
};

class ScanTask : public ImageTask {
  public:
    explicit ScanTask(const DetectOptions& o) try
        : m_scanner(o.engine, o.score, o.iou), m_options(o) {
    } catch (...) {
        rethrowWithPath(o.engine);
    }
    const char* key() const override { return "parts"; }
    void run(std::vector<cv::Mat>& images, std::vector<json>& out) override {
        std::vector<std::vector<ObjBox>> boxes;
        m_scanner.detect(images, boxes);
        out.clear();
        for (auto& list : boxes) {
            keepBoxes(list, m_options);
            out.push_back(boxesToJson(list));
        }
    }
    std::vector<EngineUse> engines() const override {
        return {{"part scanner", m_options.engine, m_scanner.classCount(), m_scanner.labels()}};
    }

  private:
    VehicleScanner m_scanner;
    DetectOptions m_options;
};

class PlatesTask : public ImageTask {
  public:
    explicit PlatesTask(const PlateOptions& o) try
        : m_reader(o.plateEngine, o.charEngine, o.plateScore, o.plateIou, o.charScore, o.charIou,
                   readOptions(o)),
          m_options(o),
          m_onlyOne(o.onlyOne),
          m_withCandidates(o.candidates > 0),
          m_minPlateScore(o.minPlateScore),
          m_validOnly(o.validOnly) {
    } catch (...) {
        rethrowWithPath(failingDetectEngine(o.plateEngine, o.charEngine));
    }
    const char* key() const override { return "plates"; }
    void run(std::vector<cv::Mat>& images, std::vector<json>& out) override {
        std::vector<std::vector<Plate>> plates;
        read(images, plates);
        out.clear();
        for (const auto& list : plates) {
            out.push_back(toJson(list));
        }
    }
    std::vector<EngineUse> engines() const override {
        std::vector<EngineUse> used = {{"plate detector", m_options.plateEngine,
                                        m_reader.plateClassCount(), m_reader.colorLabels()},
                                       {"character reader", m_options.charEngine,
                                        m_reader.charClassCount(), m_reader.charLabels()}};
        if (!m_options.regionEngine.empty()) {
            used.push_back({"region reader", m_options.regionEngine, m_reader.regionClassCount(),
                            m_reader.regionLabels()});
        }
        return used;
    }
    // Reads and filters.
    void read(std::vector<cv::Mat>& images, std::vector<std::vector<Plate>>& plates) {
        m_reader.detect(images, plates, m_onlyOne);
        for (std::vector<Plate>& list : plates) {
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const Plate& p) {
                                          return !(p.score >= m_minPlateScore) ||
                                                 (m_validOnly && !p.valid);
                                      }),
                       list.end());
        }
    }
    json toJson(const std::vector<Plate>& plates, cv::Point offset = cv::Point()) const {
        return platesToJson(plates, m_withCandidates, offset);
    }

  private:
    VehiclePlateDetector m_reader;
    PlateOptions m_options;
    bool m_onlyOne;
    bool m_withCandidates;
    float m_minPlateScore;
    bool m_validOnly;
};

template <class Classifier>
class ClassifyTask : public ImageTask {
  public:
    ClassifyTask(const std::string& engine, const char* key) try
        : m_classifier(engine), m_key(key), m_engine(engine) {
    } catch (...) {
        rethrowWithPath(engine);
    }
    std::vector<EngineUse> engines() const override {
        return {{std::string(m_key) == "color" ? "colour classifier" : "type classifier", m_engine,
                 m_classifier.classCount(), m_classifier.labels()}};
    }
    const char* key() const override { return m_key; }
    void run(std::vector<cv::Mat>& images, std::vector<json>& out) override {
        std::vector<ObjCls> results;
        m_classifier.classify(images, results);
        out.clear();
        for (const ObjCls& c : results) {
            out.push_back(toJson(c));
        }
    }

  private:
    Classifier m_classifier;
    const char* m_key;
    std::string m_engine;
};

class EncodeTask : public ImageTask {
  public:
    EncodeTask(const std::string& engine, bool normalize) try
        : m_encoder(engine), m_engine(engine), m_normalize(normalize) {
    } catch (...) {
        rethrowWithPath(engine);
    }
    const char* key() const override { return "feature"; }
    void run(std::vector<cv::Mat>& images, std::vector<json>& out) override {
        std::vector<std::vector<float>> features;
        m_encoder.encode(images, features);
        out.clear();
        for (const auto& f : features) {
            out.push_back(featureToJson(m_normalize ? unitLength(f) : f));
        }
    }
    std::vector<EngineUse> engines() const override {
        return {{"feature encoder", m_engine, m_encoder.featureSize(), {}}};
    }

  private:
    VehicleFeatureEncoder m_encoder;
    std::string m_engine;
    bool m_normalize;
};

class AnalyzeTask : public ImageTask {
  public:
    explicit AnalyzeTask(const AnalyzeOptions& o)
        : m_detector(o.vehicles), m_plateMargin(o.plateMargin) {
        if (!o.colorEngine.empty()) {
            m_stages.push_back(
                std::make_unique<ClassifyTask<VehicleColorClassifier>>(o.colorEngine, "color"));
        }
        if (!o.typeEngine.empty()) {
            m_stages.push_back(
                std::make_unique<ClassifyTask<VehicleTypeClassifier>>(o.typeEngine, "type"));
        }
        if (o.plates) {
            m_plates = std::make_unique<PlatesTask>(o.plate);
        }
        if (!o.featureEngine.empty()) {
            m_feature = std::make_unique<EncodeTask>(o.featureEngine, o.normalizeFeature);
        }
    }
    const char* key() const override { return "vehicles"; }
    std::vector<EngineUse> engines() const override {
        std::vector<EngineUse> all = m_detector.engines();
        for (const auto& stage : m_stages) {
            for (EngineUse& e : stage->engines()) {
                all.push_back(std::move(e));
            }
        }
        for (const ImageTask* t : {static_cast<const ImageTask*>(m_plates.get()),
                                   static_cast<const ImageTask*>(m_feature.get())}) {
            if (t != nullptr) {
                for (EngineUse& e : t->engines()) {
                    all.push_back(std::move(e));
                }
            }
        }
        return all;
    }

    void run(std::vector<cv::Mat>& images, std::vector<json>& out) override {
        std::vector<std::vector<ObjBox>> boxes;
        m_detector.detect(images, boxes);
        out.clear();
        for (size_t i = 0; i < images.size(); ++i) {
            out.push_back(analyzeImage(images[i], boxes[i]));
        }
    }

  private:
    json analyzeImage(const cv::Mat& image, const std::vector<ObjBox>& boxes) {
        json vehicles = boxesToJson(boxes);
        for (auto& stage : m_stages) {
            runOnCrops(*stage, image, vehicles);
        }
        if (m_plates) {
            // Plates are read inside each crop and moved into image pixels.
            std::vector<cv::Mat> crops;
            std::vector<size_t> owners;
            std::vector<cv::Point> origins;
            for (size_t v = 0; v < vehicles.size(); ++v) {
                vehicles[v]["plates"] = json::array();
                const cv::Rect r = grownBox(vehicles[v], m_plateMargin, image.size());
                if (r.area() > 0) {
                    crops.push_back(image(r));
                    owners.push_back(v);
                    origins.push_back(r.tl());
                }
            }
            if (!crops.empty()) {
                std::vector<std::vector<Plate>> plates;
                m_plates->read(crops, plates);
                for (size_t c = 0; c < crops.size() && c < plates.size(); ++c) {
                    vehicles[owners[c]]["plates"] = m_plates->toJson(plates[c], origins[c]);
                }
            }
        }
        // Last, so the long feature array ends each vehicle's record.
        if (m_feature) {
            runOnCrops(*m_feature, image, vehicles);
        }
        return vehicles;
    }

    DetectTask m_detector;
    std::vector<std::unique_ptr<ImageTask>> m_stages;  // colour, type
    std::unique_ptr<PlatesTask> m_plates;
    std::unique_ptr<EncodeTask> m_feature;
    double m_plateMargin;
};

}  // namespace

std::unique_ptr<ImageTask> makeDetectTask(const DetectOptions& o) {
    return std::make_unique<DetectTask>(o);
}
std::unique_ptr<ImageTask> makeScanTask(const DetectOptions& o) {
    return std::make_unique<ScanTask>(o);
}
std::unique_ptr<ImageTask> makePlatesTask(const PlateOptions& o) {
    return std::make_unique<PlatesTask>(o);
}
std::unique_ptr<ImageTask> makeColorTask(const std::string& engine) {
    return std::make_unique<ClassifyTask<VehicleColorClassifier>>(engine, "color");
}
std::unique_ptr<ImageTask> makeTypeTask(const std::string& engine) {
    return std::make_unique<ClassifyTask<VehicleTypeClassifier>>(engine, "type");
}
std::unique_ptr<ImageTask> makeEncodeTask(const std::string& engine, bool normalize) {
    return std::make_unique<EncodeTask>(engine, normalize);
}

std::vector<float> unitLength(const std::vector<float>& feature) {
    double sum = 0.0;
    for (float v : feature) {
        sum += static_cast<double>(v * v);  // squares in float, summed in double
    }
    const double length = std::sqrt(sum);
    std::vector<float> out(feature.size(), std::numeric_limits<float>::quiet_NaN());
    if (length > 0 && std::isfinite(length)) {
        for (size_t i = 0; i < feature.size(); ++i) {
            out[i] = static_cast<float>(feature[i] / length);
        }
    }
    return out;
}
std::unique_ptr<ImageTask> makeAnalyzeTask(const AnalyzeOptions& o) {
    return std::make_unique<AnalyzeTask>(o);
}

const char* const kVehicleEngineName = "vehicle.engine";
const char* const kScanEngineName = "scan.engine";
const char* const kPlateEngineName = "plate.engine";
const char* const kCharEngineName = "char.engine";
const char* const kRegionEngineName = "region.engine";
const char* const kColorEngineName = "color.engine";
const char* const kTypeEngineName = "type.engine";
const char* const kFeatureEngineName = "feature.engine";

std::string enginePath(const std::string& given, const std::string& engineDir, const char* name) {
    if (!given.empty()) {
        return given;
    }
    return (std::filesystem::path(engineDir.empty() ? "." : engineDir) / name).string();
}

namespace {

bool isFile(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::string existingEngine(const std::string& engineDir, const char* name) {
    const std::string path = enginePath("", engineDir, name);
    return isFile(path) ? path : std::string();
}

std::vector<MissingEngine> resolveAnalyzeEngines(const AnalyzeEngines& e, AnalyzeOptions& o,
                                                 std::vector<std::string>* stages) {
    std::vector<MissingEngine> missing;
    std::vector<std::string> said;
    auto need = [&](std::string& path, const std::string& given, const char* option,
                    const char* name) {
        path = enginePath(given, e.engineDir, name);
        if (!isFile(path)) {
            missing.push_back({path, option});
        }
    };
    auto optional = [&](std::string& path, const std::string& given, bool off, const char* stage,
                        const char* option, const char* offFlag, const char* name) {
        path.clear();
        const std::string fallback = enginePath("", e.engineDir, name);
        if (off) {
            said.push_back(std::string(stage) + " off (" + offFlag + ")");
        } else if (!given.empty()) {
            need(path, given, option, name);
            said.push_back(std::string(stage) + " '" + path + "'");
        } else if (isFile(fallback)) {
            path = fallback;
            said.push_back(std::string(stage) + " '" + path + "'");
        } else {
            said.push_back(std::string(stage) + " off (no '" + fallback + "'; give " + option +
                           ")");
        }
    };
    need(o.vehicles.engine, e.vehicle, "--vehicle-engine", kVehicleEngineName);
    said.push_back("vehicles '" + o.vehicles.engine + "'");
    optional(o.colorEngine, e.color, e.noColor, "color", "--color-engine", "--no-color",
             kColorEngineName);
    optional(o.typeEngine, e.type, e.noType, "type", "--type-engine", "--no-type", kTypeEngineName);
    o.plates = false;
    o.plate.plateEngine.clear();
    o.plate.charEngine.clear();
    if (e.noPlates) {
        said.push_back("plates off (--no-plates)");
    } else if (!e.plate.empty() || !e.chars.empty()) {
        need(o.plate.plateEngine, e.plate, "--plate-engine", kPlateEngineName);
        need(o.plate.charEngine, e.chars, "--char-engine", kCharEngineName);
        o.plates = true;
    } else {
        const std::string p = enginePath("", e.engineDir, kPlateEngineName);
        const std::string c = enginePath("", e.engineDir, kCharEngineName);
        if (isFile(p) && isFile(c)) {
            o.plate.plateEngine = p;
            o.plate.charEngine = c;
            o.plates = true;
        } else {
            std::string absent;
            for (const std::string& f : {p, c}) {
                if (!isFile(f)) {
                    absent += (absent.empty() ? "no '" : "' and no '") + f;
                }
            }
            said.push_back("plates off (" + absent +
                           "'; plates need both, or --plate-engine and --char-engine)");
        }
    }
    o.plate.regionEngine.clear();
    if (o.plates) {
        std::string text = "plates '" + o.plate.plateEngine + "' + '" + o.plate.charEngine + "'";
        if (!e.region.empty()) {
            need(o.plate.regionEngine, e.region, "--region-engine", kRegionEngineName);
        } else if (!e.noRegion) {
            o.plate.regionEngine = existingEngine(e.engineDir, kRegionEngineName);
        }
        if (!o.plate.regionEngine.empty()) {
            text += " + region '" + o.plate.regionEngine + "'";
        }
        said.push_back(text);
    }
    optional(o.featureEngine, e.feature, e.noFeature, "feature", "--feature-engine", "--no-feature",
             kFeatureEngineName);
    if (stages != nullptr) {
        stages->insert(stages->end(), said.begin(), said.end());
    }
    return missing;
}

std::string labelList(const std::vector<std::string>& labels) {
    constexpr size_t kShown = 12;
    std::string text;
    for (size_t i = 0; i < labels.size(); ++i) {
        if (labels.size() > kShown && i == kShown - 2) {
            text += ", ...";
            i = labels.size() - 1;
        }
        text += (text.empty() ? "" : ", ") + labels[i];
    }
    return text;
}

std::string classCountProblem(const EngineUse& e) {
    if (e.labels.empty() || e.classes == static_cast<int>(e.labels.size())) {
        return "";
    }
    return "'" + e.path + "' gives " + std::to_string(e.classes) +
           (e.classes == 1 ? " class" : " classes") + "; the " + e.role + " reads " +
           std::to_string(e.labels.size()) + ": " + labelList(e.labels);
}

cv::Rect clippedBox(const json& box, cv::Size image) {
    return grownBox(box, 0.0, image);
}

cv::Rect grownBox(const json& box, double margin, cv::Size image) {
    if (!box.is_object()) {
        return cv::Rect();
    }
    auto num = [&](const char* k) {
        const auto it = box.find(k);
        return it != box.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    // Clip in double so boxes far outside the image cannot overflow int arithmetic.
    const double dx = margin * num("width");
    const double dy = margin * num("height");
    const double x0 = std::max(0.0, num("x") - dx);
    const double y0 = std::max(0.0, num("y") - dy);
    const double x1 = std::min(static_cast<double>(image.width), num("x") + num("width") + dx);
    const double y1 = std::min(static_cast<double>(image.height), num("y") + num("height") + dy);
    if (!(x1 > x0) || !(y1 > y0)) {
        return cv::Rect();
    }
    return cv::Rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                    static_cast<int>(y1 - y0));
}

void runOnCrops(ImageTask& task, const cv::Mat& image, json& vehicles) {
    std::vector<cv::Mat> crops;
    std::vector<size_t> owners;
    for (size_t v = 0; v < vehicles.size(); ++v) {
        if (!vehicles[v].is_object()) {
            continue;
        }
        vehicles[v][task.key()] = nullptr;
        const cv::Rect r = clippedBox(vehicles[v], image.size());
        if (r.area() > 0) {
            crops.push_back(image(r));
            owners.push_back(v);
        }
    }
    if (crops.empty()) {
        return;
    }
    std::vector<json> results;
    task.run(crops, results);
    for (size_t c = 0; c < owners.size() && c < results.size(); ++c) {
        vehicles[owners[c]][task.key()] = std::move(results[c]);
    }
}

}  // namespace cli
}  // namespace quarrow
