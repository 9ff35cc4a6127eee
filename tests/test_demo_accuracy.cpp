// End-to-end accuracy of the bundled demonstration engines on the bundled scenes
// (data/demo, ground truth in truth.tsv). Every stage runs through the front ends, so a
// fault anywhere in the chain (preprocessing, runner, decoding, suppression, the crop
// rule, the reading order, the label tables) shows up as a drop below a floor. The
// floors sit well under the figures measured when the engines were made; the measured
// figures are printed for comparison.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <quarrow/models/vehicle_color_classifier.h>
#include <quarrow/models/vehicle_detector.h>
#include <quarrow/models/vehicle_feature_encoder.h>
#include <quarrow/models/vehicle_plate_detector.h>
#include <quarrow/models/vehicle_scanner.h>
#include <quarrow/models/vehicle_type_classifier.h>
#include <quarrow/util/algorithm_util.h>

namespace quarrow {
namespace {

const std::string kDemo = QUARROW_DEMO_DIR;

// The thresholds the README's commands use.
constexpr float kVehicleScore = 0.4f, kVehicleIou = 0.45f;
constexpr float kScanScore = 0.4f, kScanIou = 0.45f;
constexpr float kPlateScore = 0.4f, kPlateIou = 0.3f;
constexpr float kCharScore = 0.25f, kCharIou = 0.3f;

struct Rect {
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

struct Vehicle {
    std::string scene;
    int identity = 0;
    Rect box;
    std::string detector, scanner, type, color, plateColor;
    Rect plate;
    std::string text;
    std::vector<Rect> wheels;
};

Rect parseRect(const std::string& s) {
    Rect r;
    std::sscanf(s.c_str(), "%d,%d,%d,%d", &r.x1, &r.y1, &r.x2, &r.y2);
    return r;
}

std::vector<Vehicle> loadTruth() {
    std::ifstream in(kDemo + "/truth.tsv");
    std::vector<Vehicle> out;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string cell; std::getline(ss, cell, '\t');)
            f.push_back(cell);
        if (f.size() != 17)
            continue;
        Vehicle v;
        v.scene = f[0];
        v.identity = std::stoi(f[1]);
        v.box = {std::stoi(f[2]), std::stoi(f[3]), std::stoi(f[4]), std::stoi(f[5])};
        v.detector = f[6];
        v.scanner = f[7];
        v.type = f[8];
        v.color = f[9];
        v.plateColor = f[10];
        v.plate = {std::stoi(f[11]), std::stoi(f[12]), std::stoi(f[13]), std::stoi(f[14])};
        v.text = f[15];
        std::stringstream ws(f[16]);
        for (std::string w; std::getline(ws, w, ';');)
            v.wheels.push_back(parseRect(w));
        out.push_back(v);
    }
    return out;
}

double iou(const Rect& a, const ObjBox& b) {
    const double ix = std::max(0, std::min(a.x2, b.x + b.width) - std::max(a.x1, b.x));
    const double iy = std::max(0, std::min(a.y2, b.y + b.height) - std::max(a.y1, b.y));
    const double u = double(a.x2 - a.x1) * (a.y2 - a.y1) + double(b.width) * b.height - ix * iy;
    return u > 0 ? ix * iy / u : 0.0;
}

// Counts hits and reports the share, with the measured figure in the test log.
struct Tally {
    const char* what;
    int hits = 0, total = 0;
    void add(bool hit) {
        hits += hit;
        ++total;
    }
    double share() const { return total ? double(hits) / total : 0.0; }
    ~Tally() { std::printf("[ figure ] %s: %d / %d = %.3f\n", what, hits, total, share()); }
};

class DemoAccuracy : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        truth_ = new std::vector<Vehicle>(loadTruth());
        scenes_ = new std::map<std::string, cv::Mat>;
        for (const Vehicle& v : *truth_) {
            if (!scenes_->count(v.scene))
                (*scenes_)[v.scene] = cv::imread(kDemo + "/" + v.scene);
        }
    }
    static void TearDownTestSuite() {
        delete truth_;
        delete scenes_;
    }

    void SetUp() override {
        ASSERT_EQ(truth_->size(), 40u) << "truth.tsv missing or changed";
        for (const auto& s : *scenes_)
            ASSERT_FALSE(s.second.empty()) << s.first;
    }

    static std::string engine(const char* name) { return kDemo + "/" + name; }

    // Scene names in a fixed order, and the vehicles of each.
    static std::vector<std::string> sceneNames() {
        std::vector<std::string> names;
        for (const auto& s : *scenes_)
            names.push_back(s.first);
        return names;
    }
    static std::vector<const Vehicle*> vehiclesIn(const std::string& scene) {
        std::vector<const Vehicle*> out;
        for (const Vehicle& v : *truth_)
            if (v.scene == scene)
                out.push_back(&v);
        return out;
    }
    // The ground-truth box cut out of its scene, as a host would pass a detection.
    static cv::Mat crop(const Vehicle& v) {
        const cv::Mat& img = scenes_->at(v.scene);
        return img(cv::Rect(v.box.x1, v.box.y1, v.box.x2 - v.box.x1, v.box.y2 - v.box.y1));
    }

    static std::vector<Vehicle>* truth_;
    static std::map<std::string, cv::Mat>* scenes_;
};

std::vector<Vehicle>* DemoAccuracy::truth_ = nullptr;
std::map<std::string, cv::Mat>* DemoAccuracy::scenes_ = nullptr;

// A truth box is found when some detection overlaps it by IoU 0.5 with the right label;
// a detection that overlaps no truth box of its kind by 0.5 is a false one.
// Either tally may be null.
void matchBoxes(const std::vector<std::pair<Rect, std::string>>& truths,
                const std::vector<ObjBox>& dets, Tally* found, Tally* clean) {
    for (const auto& t : truths) {
        bool hit = false;
        for (const ObjBox& d : dets)
            hit |= iou(t.first, d) >= 0.5 && d.label == t.second;
        if (found)
            found->add(hit);
    }
    for (const ObjBox& d : dets) {
        bool real = false;
        for (const auto& t : truths)
            real |= iou(t.first, d) >= 0.5;
        if (clean)
            clean->add(real);
    }
}

TEST_F(DemoAccuracy, DetectorFindsVehiclesWithTheirLabels) {
    VehicleDetector detector(engine("vehicle.engine"), kVehicleScore, kVehicleIou);
    Tally found{"vehicle detector recall (IoU 0.5, label)"};
    Tally clean{"vehicle detector precision (IoU 0.5)"};
    const std::vector<std::string> names = sceneNames();
    std::vector<cv::Mat> imgs;
    for (const auto& n : names)
        imgs.push_back(scenes_->at(n));
    std::vector<std::vector<ObjBox>> vehicles;
    detector.detect(imgs, vehicles);
    ASSERT_EQ(vehicles.size(), imgs.size());
    for (size_t i = 0; i < names.size(); ++i) {
        std::vector<std::pair<Rect, std::string>> truths;
        for (const Vehicle* v : vehiclesIn(names[i]))
            truths.push_back({v->box, v->detector});
        matchBoxes(truths, vehicles[i], &found, &clean);
    }
    EXPECT_GE(found.share(), 0.90);
    EXPECT_GE(clean.share(), 0.90);
}

TEST_F(DemoAccuracy, ScannerFindsVehiclesAndWheels) {
    VehicleScanner scanner(engine("scan.engine"), kScanScore, kScanIou);
    Tally bodies{"scanner vehicle recall (IoU 0.5, label)"};
    Tally wheels{"scanner wheel recall (IoU 0.5)"};
    Tally clean{"scanner precision (IoU 0.5)"};
    for (const auto& name : sceneNames()) {
        std::vector<cv::Mat> imgs{scenes_->at(name)};
        std::vector<std::vector<ObjBox>> parts;
        scanner.detect(imgs, parts);
        ASSERT_EQ(parts.size(), 1u);
        std::vector<std::pair<Rect, std::string>> vehicles, rims;
        for (const Vehicle* v : vehiclesIn(name)) {
            vehicles.push_back({v->box, v->scanner});
            for (const Rect& w : v->wheels)
                rims.push_back({w, "wheel"});
        }
        std::vector<std::pair<Rect, std::string>> all = vehicles;
        all.insert(all.end(), rims.begin(), rims.end());
        matchBoxes(all, parts[0], nullptr, &clean);
        std::vector<ObjBox> bodyDets, wheelDets;
        for (const ObjBox& d : parts[0])
            (d.label == "wheel" ? wheelDets : bodyDets).push_back(d);
        matchBoxes(vehicles, bodyDets, &bodies, nullptr);
        matchBoxes(rims, wheelDets, &wheels, nullptr);
    }
    EXPECT_GE(bodies.share(), 0.85);
    EXPECT_GE(wheels.share(), 0.90);
    EXPECT_GE(clean.share(), 0.90);
}

// Finds the plate read whose reported rectangle (the enlarged crop) holds the centre of
// the vehicle's plate; origin moves reads made in a crop into scene pixels.
const Plate* plateAt(const std::vector<Plate>& reads, const Vehicle& v, cv::Point origin) {
    const int cx = (v.plate.x1 + v.plate.x2) / 2 - origin.x;
    const int cy = (v.plate.y1 + v.plate.y2) / 2 - origin.y;
    const Plate* hit = nullptr;
    for (const Plate& p : reads) {
        if (cx >= p.x && cx < p.x + p.width && cy >= p.y && cy < p.y + p.height)
            hit = &p;
    }
    return hit;
}

struct PlateTallies {
    Tally found, exact, colour;
    void add(const Plate* hit, const Vehicle& v) {
        found.add(hit != nullptr);
        exact.add(hit && hit->text == v.text);
        colour.add(hit && hit->color == v.plateColor);
        if (hit && hit->text != v.text)
            std::printf("[ misread ] %s: %s read as %s\n", v.scene.c_str(), v.text.c_str(),
                        hit->text.c_str());
    }
    void expectFloors() const {
        EXPECT_GE(found.share(), 0.90);
        EXPECT_GE(exact.share(), 0.90);
        EXPECT_GE(colour.share(), 0.90);
    }
};

// Plates are read both in the whole scene and, as the command-line analysis does, in
// each vehicle's box cut out of it.
TEST_F(DemoAccuracy, PlateReaderReadsTextAndColour) {
    VehiclePlateDetector reader(engine("plate.engine"), engine("char.engine"), kPlateScore,
                                kPlateIou, kCharScore, kCharIou);
    PlateTallies scene{
        {"plates found in scenes"}, {"plate text exact in scenes"}, {"plate colour in scenes"}};
    PlateTallies cropped{{"plates found in vehicle crops"},
                         {"plate text exact in vehicle crops"},
                         {"plate colour in vehicle crops"}};
    for (const auto& name : sceneNames()) {
        std::vector<cv::Mat> imgs{scenes_->at(name)};
        std::vector<std::vector<Plate>> plates;
        reader.detect(imgs, plates, false);
        ASSERT_EQ(plates.size(), 1u);
        for (const Vehicle* v : vehiclesIn(name))
            scene.add(plateAt(plates[0], *v, {0, 0}), *v);
    }
    std::vector<cv::Mat> crops;
    for (const Vehicle& v : *truth_)
        crops.push_back(crop(v));
    std::vector<std::vector<Plate>> plates;
    reader.detect(crops, plates, true);
    ASSERT_EQ(plates.size(), crops.size());
    for (size_t i = 0; i < crops.size(); ++i) {
        const Vehicle& v = (*truth_)[i];
        cropped.add(plateAt(plates[i], v, {v.box.x1, v.box.y1}), v);
    }
    scene.expectFloors();
    cropped.expectFloors();
}

TEST_F(DemoAccuracy, ClassifiersNameColourAndType) {
    VehicleColorClassifier colours(engine("color.engine"));
    VehicleTypeClassifier types(engine("type.engine"));
    std::vector<cv::Mat> crops;
    for (const Vehicle& v : *truth_)
        crops.push_back(crop(v));
    std::vector<ObjCls> c, t;
    colours.classify(crops, c);
    types.classify(crops, t);
    ASSERT_EQ(c.size(), crops.size());
    ASSERT_EQ(t.size(), crops.size());
    Tally colourOk{"vehicle colour"}, typeOk{"vehicle type"};
    for (size_t i = 0; i < crops.size(); ++i) {
        colourOk.add(c[i].label == (*truth_)[i].color);
        typeOk.add(t[i].label == (*truth_)[i].type);
    }
    EXPECT_GE(colourOk.share(), 0.90);
    EXPECT_GE(typeOk.share(), 0.85);
}

// Each identity appears in two scenes. For every vehicle, the distance to its twin must
// be below its distance to each vehicle of another identity.
TEST_F(DemoAccuracy, FeaturesPlaceTheSameVehicleNearest) {
    VehicleFeatureEncoder encoder(engine("feature.engine"));
    std::vector<cv::Mat> crops;
    for (const Vehicle& v : *truth_)
        crops.push_back(crop(v));
    std::vector<std::vector<float>> features;
    encoder.encode(crops, features);
    ASSERT_EQ(features.size(), crops.size());
    Tally ordered{"same-vehicle distance below different-vehicle distance"};
    Tally rank1{"rank-1 retrieval"};
    const std::vector<Vehicle>& t = *truth_;
    for (size_t a = 0; a < t.size(); ++a) {
        size_t twin = a, nearest = a;
        double best = 1e9;
        for (size_t b = 0; b < t.size(); ++b) {
            if (b == a)
                continue;
            if (t[b].identity == t[a].identity)
                twin = b;
            const double d = calVectorDistance(features[a], features[b]);
            if (d < best)
                best = d, nearest = b;
        }
        ASSERT_NE(twin, a) << "identity " << t[a].identity << " appears once";
        const double same = calVectorDistance(features[a], features[twin]);
        for (size_t b = 0; b < t.size(); ++b) {
            if (t[b].identity != t[a].identity)
                ordered.add(same < calVectorDistance(features[a], features[b]));
        }
        rank1.add(t[nearest].identity == t[a].identity);
    }
    EXPECT_GE(ordered.share(), 0.90);
    EXPECT_GE(rank1.share(), 0.80);
}

}  // namespace
}  // namespace quarrow
