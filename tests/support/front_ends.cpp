#include "support/front_ends.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

#include <quarrow/models/vehicle_color_classifier.h>
#include <quarrow/models/vehicle_detector.h>
#include <quarrow/models/vehicle_feature_encoder.h>
#include <quarrow/models/vehicle_plate_detector.h>
#include <quarrow/models/vehicle_scanner.h>
#include <quarrow/models/vehicle_type_classifier.h>

#include "support/detect_fixtures.h"
#include "support/engine_builders.h"

namespace quarrow {
namespace test {

namespace {

std::string hex(float value) {
    char text[48];
    std::snprintf(text, sizeof(text), "%a", static_cast<double>(value));
    return text;
}

void write(std::ostringstream& out, const ObjBox& b) {
    out << b.x << ',' << b.y << ',' << b.width << ',' << b.height << ',' << hex(b.score) << ','
        << b.class_ << ',' << b.label << ';';
}

template <typename List, typename Item>
std::string writeLists(const std::vector<List>& lists, Item item) {
    std::ostringstream out;
    for (const List& list : lists) {
        out << '[';
        for (const auto& entry : list) {
            item(out, entry);
        }
        out << ']';
    }
    return out.str();
}

// Thresholds used for every detection front end.
constexpr float kScore = 0.5f;
constexpr float kIou = 0.45f;

template <typename Finder>
class Boxes : public FrontEnd {
  public:
    explicit Boxes(const std::string& path) : m_impl(path, kScore, kIou) {}
    std::string run(std::vector<cv::Mat>& imgs, size_t* entries) override {
        std::vector<std::vector<ObjBox>> out;
        m_impl.detect(imgs, out);
        if (entries) {
            *entries = out.size();
        }
        return writeLists(out, [](std::ostringstream& o, const ObjBox& b) { write(o, b); });
    }

  private:
    Finder m_impl;
};

class PlateReader : public FrontEnd {
  public:
    explicit PlateReader(const FrontEndEngines& e)
        : m_impl(e.plate, e.chars, kScore, kIou, kScore, kIou) {}
    std::string run(std::vector<cv::Mat>& imgs, size_t* entries) override {
        std::vector<std::vector<Plate>> all, best;
        m_impl.detect(imgs, all, false);
        m_impl.detect(imgs, best, true);
        if (entries) {
            *entries = all.size() == best.size() ? all.size() : size_t(-1);
        }
        auto plate = [](std::ostringstream& o, const Plate& p) {
            o << p.x << ',' << p.y << ',' << p.width << ',' << p.height << ',' << p.color << ','
              << p.text << ';';
        };
        return writeLists(all, plate) + "|" + writeLists(best, plate);
    }

  private:
    VehiclePlateDetector m_impl;
};

template <typename Classifier>
class Classify : public FrontEnd {
  public:
    explicit Classify(const std::string& path) : m_impl(path) {}
    std::string run(std::vector<cv::Mat>& imgs, size_t* entries) override {
        std::vector<ObjCls> out;
        m_impl.classify(imgs, out);
        if (entries) {
            *entries = out.size();
        }
        std::ostringstream o;
        for (const ObjCls& c : out) {
            o << c.class_ << ',' << c.label << ',' << hex(c.score) << ';';
        }
        return o.str();
    }

  private:
    Classifier m_impl;
};

class Encoder : public FrontEnd {
  public:
    explicit Encoder(const FrontEndEngines& e) : m_impl(e.feature) {}
    std::string run(std::vector<cv::Mat>& imgs, size_t* entries) override {
        std::vector<std::vector<float>> out;
        m_impl.encode(imgs, out);
        if (entries) {
            *entries = out.size();
        }
        return writeLists(out, [](std::ostringstream& o, float v) { o << hex(v) << ','; });
    }

  private:
    VehicleFeatureEncoder m_impl;
};

// One run of a 32 x 32 detection engine with n candidate slots; the slots past the
// given candidates are zero.
std::string writeCanvas32(const std::string& dir, int n, int classes,
                          const std::vector<Candidate>& candidates) {
    DetectGeometry g;
    g.h = 32;
    g.w = 32;
    g.n = n;
    g.classes = classes;
    return writeDetectEngine(dir, g, {{candidates}});
}

// A detection engine on a 32 x 32 canvas whose candidates are fixed: two overlapping
// boxes of different classes, one whose class is the one past the table, a NaN score,
// one across the canvas edge and one far outside it.
std::string recordedDetection(const std::string& dir, int tableSize) {
    const int classes = tableSize + 1;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> nanScores(classes, nan);
    const std::vector<Candidate> candidates = {
        {2, 3, 14, 12, oneHot(classes, 0, 0.9f)},
        {3, 3, 15, 12, oneHot(classes, 1, 0.8f)},               // suppressed by the first
        {18, 16, 30, 24, oneHot(classes, classes - 1, 0.95f)},  // no label
        {5, 20, 12, 28, nanScores},                             // never taken
        {-6, 25, 8, 40, oneHot(classes, 2 % classes, 0.7f)},    // across the edge
        {-500, -400, -300, -350, oneHot(classes, 0, 0.99f)},    // outside
        {1, 1, 31, 31, oneHot(classes, 0, 0.5f)},               // at the threshold: dropped
    };
    return writeCanvas32(dir, 8, classes, candidates);
}

std::string recordedCharacters(const std::string& dir) {
    const int classes = 72;  // one past the 71 characters
    const std::vector<Candidate> candidates = {
        {20, 4, 26, 28, oneHot(classes, 12, 0.9f)},
        {2, 4, 8, 28, oneHot(classes, 40, 0.9f)},  // a region character, leftmost
        {11, 4, 17, 28, oneHot(classes, 71, 0.9f)},
        {27, 4, 31, 28, oneHot(classes, 3, 0.6f)},
    };
    return writeCanvas32(dir, 6, classes, candidates);
}

std::string recordedClassifier(const std::string& dir, int tableSize, bool outOfTable) {
    const int classes = tableSize + (outOfTable ? 1 : 0);
    cpu::EngineDesc desc = classificationEngine(1, 8, 8, 3, classes);
    std::vector<float> row(classes, 0.5f);
    row[0] = -1.0f;
    row[outOfTable ? classes - 1 : tableSize / 2] = 3.0f;
    desc.recorded = {cpu::RecordedOutputs{{row}}};
    return writeEngine(dir, desc);
}

std::string recordedFeature(const std::string& dir) {
    cpu::EngineDesc desc = featureEngine(1, 3, 8, 8, 16);
    std::vector<float> row(16);
    for (size_t i = 0; i < row.size(); ++i) {
        row[i] = 0.125f * static_cast<float>(i) - 1.0f;
    }
    desc.recorded = {cpu::RecordedOutputs{{row}}};
    return writeEngine(dir, desc);
}

}  // namespace

const std::vector<FrontEndKind>& allFrontEnds() {
    static const std::vector<FrontEndKind> kinds = {
        FrontEndKind::kDetector, FrontEndKind::kScanner, FrontEndKind::kPlateReader,
        FrontEndKind::kColor,    FrontEndKind::kType,    FrontEndKind::kFeature};
    return kinds;
}

const char* frontEndName(FrontEndKind kind) {
    switch (kind) {
        case FrontEndKind::kDetector:
            return "VehicleDetector";
        case FrontEndKind::kScanner:
            return "VehicleScanner";
        case FrontEndKind::kPlateReader:
            return "VehiclePlateDetector";
        case FrontEndKind::kColor:
            return "VehicleColorClassifier";
        case FrontEndKind::kType:
            return "VehicleTypeClassifier";
        case FrontEndKind::kFeature:
            return "VehicleFeatureEncoder";
    }
    return "?";
}

FrontEndEngines writeRecordedEngines(const std::string& dir, bool outOfTable) {
    FrontEndEngines e;
    e.detector = recordedDetection(dir, 3);
    e.scanner = recordedDetection(dir, 9);
    e.plate = recordedDetection(dir, 4);
    e.chars = recordedCharacters(dir);
    e.color = recordedClassifier(dir, 7, outOfTable);
    e.type = recordedClassifier(dir, 9, outOfTable);
    e.feature = recordedFeature(dir);
    return e;
}

bool writeOnnxEngines(const std::string& dir, FrontEndEngines& e) {
    const std::string detect = onnxFixture("tiny_detect");
    const std::string classify = onnxFixture("tiny_class");
    const std::string feature = onnxFixture("tiny_feature");
    if (detect.empty() || classify.empty() || feature.empty()) {
        return false;
    }
    // tiny_detect: 16 x 16 x 3 -> 16 candidates of 3 classes; scores are linear in the
    // pooled pixels, so thresholds keep some candidates of most images.
    const std::string detection = writeEngine(
        dir,
        onnxEngine(detect,
                   {inputBinding("images", {1, 16, 16, 3}), outputBinding("scores", {1, 16, 3}),
                    outputBinding("boxes", {1, 16, 1, 4})},
                   1, {"scores", "boxes"}));
    const std::string classes = writeEngine(
        dir,
        onnxEngine(classify, {inputBinding("input", {1, 8, 8, 3}), outputBinding("output", {1, 4})},
                   1, {"logits"}));
    e.detector = detection;
    e.scanner = detection;
    // tiny_detect's boxes rarely enclose any pixel, so the plates come from fixed boxes
    // and the characters from the network reading their crops.
    e.plate = recordedDetection(dir, 4);
    e.chars = detection;
    e.color = classes;
    e.type = classes;
    e.feature = writeEngine(
        dir,
        onnxEngine(feature, {inputBinding("input", {1, 3, 8, 8}), outputBinding("output", {1, 8})},
                   1, {"feature"}));
    return true;
}

std::unique_ptr<FrontEnd> makeFrontEnd(FrontEndKind kind, const FrontEndEngines& e) {
    switch (kind) {
        case FrontEndKind::kDetector:
            return std::make_unique<Boxes<VehicleDetector>>(e.detector);
        case FrontEndKind::kScanner:
            return std::make_unique<Boxes<VehicleScanner>>(e.scanner);
        case FrontEndKind::kPlateReader:
            return std::make_unique<PlateReader>(e);
        case FrontEndKind::kColor:
            return std::make_unique<Classify<VehicleColorClassifier>>(e.color);
        case FrontEndKind::kType:
            return std::make_unique<Classify<VehicleTypeClassifier>>(e.type);
        case FrontEndKind::kFeature:
            return std::make_unique<Encoder>(e);
    }
    return nullptr;
}

std::vector<std::string> enginePaths(FrontEndKind kind, const FrontEndEngines& e) {
    switch (kind) {
        case FrontEndKind::kDetector:
            return {e.detector};
        case FrontEndKind::kScanner:
            return {e.scanner};
        case FrontEndKind::kPlateReader:
            return {e.plate, e.chars};
        case FrontEndKind::kColor:
            return {e.color};
        case FrontEndKind::kType:
            return {e.type};
        case FrontEndKind::kFeature:
            return {e.feature};
    }
    return {};
}

cv::Mat testImage(int rows, int cols, uint64_t seed) {
    cv::Mat img(rows, cols, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    return img;
}

}  // namespace test
}  // namespace quarrow
