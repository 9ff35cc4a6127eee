#include "tasks.h"

#include <filesystem>
#include <system_error>

#include <quarrow/models/vehicle_color_classifier.h>
#include <quarrow/models/vehicle_detector.h>
#include <quarrow/models/vehicle_feature_encoder.h>
#include <quarrow/models/vehicle_plate_detector.h>
#include <quarrow/models/vehicle_scanner.h>
#include <quarrow/models/vehicle_type_classifier.h>

#include "json_records.h"

namespace quarrow {
namespace cli {

namespace {

json boxesToJson(const std::vector<ObjBox>& boxes) {
    json arr = json::array();
    for (const ObjBox& b : boxes) {
        arr.push_back(toJson(b));
    }
    return arr;
}

json platesToJson(const std::vector<Plate>& plates, cv::Point offset = cv::Point()) {
    json arr = json::array();
    for (Plate p : plates) {
        p.x += offset.x;
        p.y += offset.y;
        arr.push_back(toJson(p));
    }
    return arr;
}

class DetectTask : public ImageTask {
  public:
    explicit DetectTask(const DetectOptions& o) : m_detector(o.engine, o.score, o.iou) {}
    const char* key() const override { return "vehicles"; }
    void run(std::vector<cv::Mat>& images, std::vector<json>& out) override {
        std::vector<std::vector<ObjBox>> boxes;
        m_detector.detect(images, boxes);
        out.clear();
        for (const auto& list : boxes) {
            out.push_back(boxesToJson(list));
        }
    }
    // The raw boxes, for the analysis chain.
    void detect(std::vector<cv::Mat>& images, std::vector<std::vector<ObjBox>>& boxes) {
        m_detector.detect(images, boxes);
    }

  private:
    VehicleDetector m_detector;
};

class ScanTask : public ImageTask {
  public:
    explicit ScanTask(const DetectOptions& o) : m_scanner(o.engine, o.score, o.iou) {}
    const char* key() const override { return "parts"; }
    void run(std::vector<cv::Mat>& images, std::vector<json>& out) override {
        std::vector<std::vector<ObjBox>> boxes;
        m_scanner.detect(images, boxes);
        out.clear();
        for (const auto& list : boxes) {
            out.push_back(boxesToJson(list));
        }
    }

  private:
    VehicleScanner m_scanner;
};

class PlatesTask : public ImageTask {
  public:
    explicit PlatesTask(const PlateOptions& o)
        : m_reader(o.plateEngine, o.charEngine, o.plateScore, o.plateIou, o.charScore, o.charIou),
          m_onlyOne(o.onlyOne) {}
    const char* key() const override { return "plates"; }
    void run(std::vector<cv::Mat>& images, std::vector<json>& out) override {
        std::vector<std::vector<Plate>> plates;
        read(images, plates);
        out.clear();
        for (const auto& list : plates) {
            out.push_back(platesToJson(list));
        }
    }
    void read(std::vector<cv::Mat>& images, std::vector<std::vector<Plate>>& plates) {
        m_reader.detect(images, plates, m_onlyOne);
    }

  private:
    VehiclePlateDetector m_reader;
    bool m_onlyOne;
};

template <class Classifier>
class ClassifyTask : public ImageTask {
  public:
    ClassifyTask(const std::string& engine, const char* key) : m_classifier(engine), m_key(key) {}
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
};

class EncodeTask : public ImageTask {
  public:
    explicit EncodeTask(const std::string& engine) : m_encoder(engine) {}
    const char* key() const override { return "feature"; }
    void run(std::vector<cv::Mat>& images, std::vector<json>& out) override {
        std::vector<std::vector<float>> features;
        m_encoder.encode(images, features);
        out.clear();
        for (const auto& f : features) {
            out.push_back(featureToJson(f));
        }
    }

  private:
    VehicleFeatureEncoder m_encoder;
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
            m_feature = std::make_unique<EncodeTask>(o.featureEngine);
        }
    }
    const char* key() const override { return "vehicles"; }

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
                    vehicles[owners[c]]["plates"] = platesToJson(plates[c], origins[c]);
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
std::unique_ptr<ImageTask> makeEncodeTask(const std::string& engine) {
    return std::make_unique<EncodeTask>(engine);
}
std::unique_ptr<ImageTask> makeAnalyzeTask(const AnalyzeOptions& o) {
    return std::make_unique<AnalyzeTask>(o);
}

const char* const kVehicleEngineName = "vehicle.engine";
const char* const kScanEngineName = "scan.engine";
const char* const kPlateEngineName = "plate.engine";
const char* const kCharEngineName = "char.engine";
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

std::vector<MissingEngine> resolveAnalyzeEngines(const AnalyzeEngines& e, AnalyzeOptions& o) {
    std::vector<MissingEngine> missing;
    auto need = [&](std::string& path, const std::string& given, const char* option,
                    const char* name) {
        path = enginePath(given, e.engineDir, name);
        if (!isFile(path)) {
            missing.push_back({path, option});
        }
    };
    auto optional = [&](std::string& path, const std::string& given, bool off, const char* option,
                        const char* name) {
        path.clear();
        if (off) {
            return;
        }
        if (!given.empty()) {
            need(path, given, option, name);
        } else if (isFile(enginePath("", e.engineDir, name))) {
            path = enginePath("", e.engineDir, name);
        }
    };
    need(o.vehicles.engine, e.vehicle, "--vehicle-engine", kVehicleEngineName);
    optional(o.colorEngine, e.color, e.noColor, "--color-engine", kColorEngineName);
    optional(o.typeEngine, e.type, e.noType, "--type-engine", kTypeEngineName);
    optional(o.featureEngine, e.feature, e.noFeature, "--feature-engine", kFeatureEngineName);
    o.plates = false;
    o.plate.plateEngine.clear();
    o.plate.charEngine.clear();
    if (e.noPlates) {
        return missing;
    }
    if (!e.plate.empty() || !e.chars.empty()) {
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
        }
    }
    return missing;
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
