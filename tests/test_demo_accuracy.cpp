// End-to-end accuracy of the bundled demonstration engines on the bundled scenes
// (data/demo, ground truth in truth.tsv), on those scenes blurred, darkened, noisy,
// compressed and rotated, and on images the training never saw: plates drawn here with
// glyphs of fonts kept out of training (tests/data/heldout) and OpenCV's own stroke
// fonts, and photographs with no vehicle. Every stage runs through the front ends, so a
// fault anywhere in the chain (preprocessing, runner, decoding, suppression, the crop
// rule, the reading order, the label tables) shows up as a drop below a floor. The
// floors sit a little under the figures measured when the engines were made; the
// measured figures are printed for comparison.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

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
const std::string kHeldout = QUARROW_HELDOUT_DIR;

// The thresholds the README's commands use.
constexpr float kVehicleScore = 0.4f, kVehicleIou = 0.45f;
constexpr float kScanScore = 0.4f, kScanIou = 0.45f;
constexpr float kPlateScore = 0.4f, kPlateIou = 0.3f;
constexpr float kCharScore = 0.25f, kCharIou = 0.3f;

// Floors of the held-out figures, a little under what the bundled engines measure
// (the figures are printed by each test).
struct Floors {
    double fontFound, fontExact, strokeFound, strokeExact;
    double widthsFound, worstWidthFound, wholeFound, wholeExact;
    int noVehicleImagesWithVehicles;
    struct Changed {
        double found, exact, labels, colour;
    };
    std::map<std::string, Changed> changed;
};
const Floors kFloor{0.95,
                    0.80,
                    0.90,
                    0.50,
                    0.95,
                    0.80,
                    0.90,
                    0.45,
                    0,
                    {{"blur 1.5", {0.90, 0.65, 0.95, 0.90}},
                     {"half brightness", {0.90, 0.75, 0.95, 0.85}},
                     {"noise 10", {0.90, 0.75, 0.95, 0.90}},
                     {"jpeg 30", {0.95, 0.70, 0.95, 0.90}},
                     {"rotated 5", {0.90, 0.70, 0.00, 0.00}}}};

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
    std::string what;
    int hits = 0, total = 0;
    void add(bool hit) {
        hits += hit;
        ++total;
    }
    double share() const { return total ? double(hits) / total : 0.0; }
    ~Tally() { std::printf("[ figure ] %s: %d / %d = %.3f\n", what.c_str(), hits, total, share()); }
};

class DemoAccuracy : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        truth_ = new std::vector<Vehicle>(loadTruth());
        scenes_ = new std::map<std::string, cv::Mat>;
        empty_ = new std::map<std::string, cv::Mat>;
        for (const Vehicle& v : *truth_) {
            if (!scenes_->count(v.scene))
                (*scenes_)[v.scene] = cv::imread(kDemo + "/" + v.scene);
        }
        // the bundled scenes that no truth line names hold no vehicle
        for (const auto& e : std::filesystem::directory_iterator(kDemo)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("scene_", 0) == 0 && !scenes_->count(name))
                (*empty_)[name] = cv::imread(e.path().string());
        }
    }
    static void TearDownTestSuite() {
        delete truth_;
        delete scenes_;
        delete empty_;
    }

    void SetUp() override {
        ASSERT_EQ(truth_->size(), 40u) << "truth.tsv missing or changed";
        for (const auto& s : *scenes_)
            ASSERT_FALSE(s.second.empty()) << s.first;
        ASSERT_EQ(empty_->size(), 1u) << "the scene without vehicles is missing";
        for (const auto& s : *empty_)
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
    static std::map<std::string, cv::Mat>* empty_;
};

std::vector<Vehicle>* DemoAccuracy::truth_ = nullptr;
std::map<std::string, cv::Mat>* DemoAccuracy::scenes_ = nullptr;
std::map<std::string, cv::Mat>* DemoAccuracy::empty_ = nullptr;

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
    EXPECT_GE(found.share(), 0.95);
    EXPECT_GE(clean.share(), 0.95);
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
    EXPECT_GE(bodies.share(), 0.95);
    EXPECT_GE(wheels.share(), 0.95);
    EXPECT_GE(clean.share(), 0.95);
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
        EXPECT_GE(exact.share(), 0.85);
        EXPECT_GE(colour.share(), 0.90);
    }
};

// Plates are read both in the whole scene and, as the command-line analysis does, in
// each vehicle's box cut out of it.
TEST_F(DemoAccuracy, PlateReaderReadsTextAndColour) {
    PlateReadOptions twoRows;  // six plates of the scenes (three identities) are two-row
    twoRows.twoRows = true;
    VehiclePlateDetector reader(engine("plate.engine"), engine("char.engine"), kPlateScore,
                                kPlateIou, kCharScore, kCharIou, twoRows);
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
    EXPECT_GE(typeOk.share(), 0.95);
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
    EXPECT_GE(ordered.share(), 0.95);
    EXPECT_GE(rank1.share(), 0.95);
}

// ---- images the training never saw -------------------------------------------------

// Glyph masks of fonts kept out of training, from tests/data/heldout/glyphs.{png,tsv}:
// per character, one alpha mask (CV_8U, cropped to the ink) per font.
struct HeldoutGlyphs {
    std::map<std::string, std::vector<cv::Mat>> masks;
    std::vector<std::string> regions, letters;
};

// Reads and checks the glyph table; an empty result means it is missing or damaged.
HeldoutGlyphs loadGlyphs() {
    HeldoutGlyphs g;
    const cv::Mat atlas = cv::imread(kHeldout + "/glyphs.png", cv::IMREAD_GRAYSCALE);
    std::ifstream in(kHeldout + "/glyphs.tsv");
    std::string line;
    if (atlas.empty() || !std::getline(in, line))
        return {};
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string cell; std::getline(ss, cell, '\t');)
            f.push_back(cell);
        if (f.size() != 6)
            return {};
        const cv::Rect r(std::stoi(f[2]), std::stoi(f[3]), std::stoi(f[4]), std::stoi(f[5]));
        if (r.width <= 0 || r.height <= 0 || (r & cv::Rect(0, 0, atlas.cols, atlas.rows)) != r)
            return {};
        g.masks[f[1]].push_back(atlas(r).clone());
    }
    const std::string marks = "挂学警防";
    for (const auto& m : g.masks) {
        const bool wide = static_cast<unsigned char>(m.first[0]) >= 0x80;
        if (wide && marks.find(m.first) == std::string::npos)
            g.regions.push_back(m.first);
        if (!wide && m.first.size() == 1 && std::isupper(static_cast<unsigned char>(m.first[0])) &&
            m.first != "O")
            g.letters.push_back(m.first);
    }
    return g;
}

// A character drawn by OpenCV's stroke fonts, cropped to the ink (a renderer the
// training never used).
cv::Mat strokeGlyph(const std::string& ch, int font, int thickness) {
    cv::Mat canvas(160, 220, CV_8U, cv::Scalar(0));
    cv::putText(canvas, ch, {20, 130}, font, 4.0, cv::Scalar(255), thickness, cv::LINE_AA);
    std::vector<cv::Point> ink;
    cv::findNonZero(canvas, ink);
    return canvas(cv::boundingRect(ink)).clone();
}

struct DrawnPlate {
    cv::Mat image;  // BGR, 140 mm high at 1 px/mm
    std::string text;
};

// A single-row plate: region character, letter, dot, five serial characters (about a
// third letters), blue, yellow or green (three letters, then five), in held-out glyphs;
// with stroke, the Latin characters come from OpenCV's stroke fonts.
DrawnPlate drawPlate(const HeldoutGlyphs& g, cv::RNG& rng, bool stroke) {
    const int colour = rng.uniform(0, 3);  // blue, yellow, green
    std::vector<std::string> text{g.regions[rng.uniform(0, int(g.regions.size()))],
                                  g.letters[rng.uniform(0, int(g.letters.size()))]};
    if (colour == 2)
        text.push_back(rng.uniform(0, 2) ? "D" : "F");
    while (text.size() < (colour == 2 ? 8u : 7u)) {
        text.push_back(rng.uniform(0.0, 1.0) < 0.35
                           ? g.letters[rng.uniform(0, int(g.letters.size()))]
                           : std::string(1, char('0' + rng.uniform(0, 10))));
    }
    const bool eight = text.size() == 8;
    const int width = eight ? 480 : 440, slot = eight ? 43 : 45;
    const std::vector<double> xs =
        eight ? std::vector<double>{15.5, 67.5, 161.5, 213.5, 265.5, 317.5, 369.5, 421.5}
              : std::vector<double>{15.5, 72.5, 151.5, 208.5, 265.5, 322.5, 379.5};
    const cv::Scalar bg[] = {{170, 70, 10}, {0, 190, 245}, {120, 215, 130}};
    const cv::Scalar fg = colour == 0 ? cv::Scalar(250, 250, 250) : cv::Scalar(15, 15, 15);
    DrawnPlate p{cv::Mat(140, width, CV_8UC3, bg[colour]), ""};
    cv::rectangle(p.image, {4, 4}, {width - 5, 135}, fg, 3);
    const int strokeFont = rng.uniform(0, 2) ? cv::FONT_HERSHEY_DUPLEX : cv::FONT_HERSHEY_SIMPLEX;
    const int strokeThickness = rng.uniform(9, 14);
    for (size_t k = 0; k < text.size(); ++k) {
        const bool wide = static_cast<unsigned char>(text[k][0]) >= 0x80;
        cv::Mat mask = !wide && stroke
                           ? strokeGlyph(text[k], strokeFont, strokeThickness)
                           : g.masks.at(text[k])[rng.uniform(0, int(g.masks.at(text[k]).size()))];
        // narrow glyphs (the digit 1) keep their width; the rest fill the slot
        const int w = mask.cols * 90.0 / mask.rows > 0.6 * slot
                          ? slot
                          : std::max(4, int(mask.cols * 90.0 / mask.rows * 1.3));
        cv::resize(mask, mask, {w, 90}, 0, 0, cv::INTER_AREA);
        const cv::Rect r(int(xs[k]) + (slot - w) / 2, 25, w, 90);
        // ink over the plate by the glyph's alpha
        cv::Mat alpha, plate, ink(r.size(), CV_32FC3, fg);
        cv::cvtColor(mask, alpha, cv::COLOR_GRAY2BGR);
        alpha.convertTo(alpha, CV_32FC3, 1.0 / 255);
        cv::Mat roi = p.image(r);
        roi.convertTo(plate, CV_32FC3);
        cv::Mat mixed = plate.mul(cv::Scalar::all(1.0) - alpha) + ink.mul(alpha);
        mixed.convertTo(roi, CV_8UC3);
        p.text += text[k];
    }
    const int dot = int((xs[1] + slot + xs[2]) / 2);
    cv::circle(p.image, {dot, 70}, 5, fg, -1, cv::LINE_AA);
    return p;
}

// A 1280 x 720 frame of plain or noisy grey with one plate of the given width pasted at
// a random place; returns the frame and the plate's centre.
std::pair<cv::Mat, cv::Point> pasteOnGrey(const DrawnPlate& p, int width, cv::RNG& rng) {
    cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar::all(rng.uniform(60, 200)));
    if (rng.uniform(0, 2)) {
        cv::Mat noise(frame.size(), CV_8UC3);
        rng.fill(noise, cv::RNG::NORMAL, 0, rng.uniform(8, 30));
        cv::add(frame, noise, frame, cv::noArray(), CV_8UC3);
    }
    cv::Mat small;
    const int height = std::max(4, p.image.rows * width / p.image.cols);
    cv::resize(p.image, small, {width, height}, 0, 0, cv::INTER_AREA);
    const int x = rng.uniform(20, 1260 - width), y = rng.uniform(20, 700 - height);
    small.copyTo(frame(cv::Rect(x, y, width, height)));
    return {frame, {x + width / 2, y + height / 2}};
}

const Plate* readAt(const std::vector<Plate>& reads, cv::Point c) {
    const Plate* hit = nullptr;
    for (const Plate& p : reads)
        if (c.x >= p.x && c.x < p.x + p.width && c.y >= p.y && c.y < p.y + p.height)
            hit = &p;
    return hit;
}

class DemoHeldout : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { glyphs_ = new HeldoutGlyphs(loadGlyphs()); }
    static void TearDownTestSuite() { delete glyphs_; }
    void SetUp() override {
        ASSERT_GE(glyphs_->regions.size(), 31u) << "tests/data/heldout/glyphs missing or damaged";
        ASSERT_GE(glyphs_->letters.size(), 24u);
    }
    static std::string engine(const char* name) { return kDemo + "/" + name; }

    // Reads every frame and tallies whether the plate at its centre is found and read.
    static void readAll(const std::vector<std::pair<cv::Mat, cv::Point>>& frames,
                        const std::vector<std::string>& texts, Tally* found, Tally* exact) {
        VehiclePlateDetector reader(engine("plate.engine"), engine("char.engine"), kPlateScore,
                                    kPlateIou, kCharScore, kCharIou);
        for (size_t i = 0; i < frames.size(); ++i) {
            std::vector<cv::Mat> imgs{frames[i].first};
            std::vector<std::vector<Plate>> plates;
            reader.detect(imgs, plates, false);
            ASSERT_EQ(plates.size(), 1u);
            const Plate* hit = readAt(plates[0], frames[i].second);
            found->add(hit != nullptr);
            if (exact) {
                exact->add(hit && hit->text == texts[i]);
                if (hit && hit->text != texts[i])
                    std::printf("[ misread ] %s read as %s\n", texts[i].c_str(), hit->text.c_str());
            }
        }
    }

    static HeldoutGlyphs* glyphs_;
};

HeldoutGlyphs* DemoHeldout::glyphs_ = nullptr;

// Plates 80 to 200 pixels wide in a 1280-wide frame, in glyphs of unseen fonts and in
// OpenCV's stroke fonts.
TEST_F(DemoHeldout, PlatesInUnseenFontsAreFoundAndRead) {
    cv::RNG rng(77001);
    for (const bool stroke : {false, true}) {
        SCOPED_TRACE(stroke ? "stroke fonts" : "unseen fonts");
        std::vector<std::pair<cv::Mat, cv::Point>> frames;
        std::vector<std::string> texts;
        for (int i = 0; i < 40; ++i) {
            const DrawnPlate p = drawPlate(*glyphs_, rng, stroke);
            frames.push_back(pasteOnGrey(p, rng.uniform(80, 201), rng));
            texts.push_back(p.text);
        }
        Tally found{stroke ? "stroke-font plates found" : "unseen-font plates found"};
        Tally exact{stroke ? "stroke-font plates exact" : "unseen-font plates exact"};
        readAll(frames, texts, &found, &exact);
        EXPECT_GE(found.share(), stroke ? kFloor.strokeFound : kFloor.fontFound);
        EXPECT_GE(exact.share(), stroke ? kFloor.strokeExact : kFloor.fontExact);
    }
}

// Every width from 60 to 400 pixels in a 1280-wide frame: no size may fall between the
// plate detector's heads.
TEST_F(DemoHeldout, PlatesOfEveryWidthAreFound) {
    cv::RNG rng(77002);
    Tally all{"plates found over widths 60-400"};
    double worst = 2.0;  // above any share, so the first width sets it
    int worstWidth = 0;
    for (int width = 60; width <= 400; width += 20) {
        std::vector<std::pair<cv::Mat, cv::Point>> frames;
        std::vector<std::string> texts;
        for (int i = 0; i < 6; ++i) {
            const DrawnPlate p = drawPlate(*glyphs_, rng, false);
            frames.push_back(pasteOnGrey(p, width, rng));
            texts.push_back(p.text);
        }
        Tally found{"plates found at " + std::to_string(width) + " px"};
        readAll(frames, texts, &found, nullptr);
        all.hits += found.hits;
        all.total += found.total;
        if (found.share() < worst)
            worst = found.share(), worstWidth = width;
    }
    std::printf("[ figure ] lowest share found: %.3f at %d px\n", worst, worstWidth);
    EXPECT_GE(all.share(), kFloor.widthsFound);
    EXPECT_GE(worst, kFloor.worstWidthFound) << "at " << worstWidth << " px";
}

// A plate crop handed over as the whole image.
TEST_F(DemoHeldout, APlateFillingTheImageIsRead) {
    cv::RNG rng(77003);
    std::vector<std::pair<cv::Mat, cv::Point>> frames;
    std::vector<std::string> texts;
    for (int i = 0; i < 30; ++i) {
        const DrawnPlate p = drawPlate(*glyphs_, rng, false);
        const double s = rng.uniform(0.3, 1.0);
        cv::Mat img;
        cv::resize(p.image, img, {}, s, s, cv::INTER_AREA);
        frames.push_back({img, {img.cols / 2, img.rows / 2}});
        texts.push_back(p.text);
    }
    Tally found{"whole-image plates found"}, exact{"whole-image plates exact"};
    readAll(frames, texts, &found, &exact);
    EXPECT_GE(found.share(), kFloor.wholeFound);
    EXPECT_GE(exact.share(), kFloor.wholeExact);
}

// Photographs and drawn textures with no vehicle, and the bundled scene without one.
TEST_F(DemoAccuracy, NoVehicleWhereThereIsNone) {
    std::vector<cv::Mat> imgs;
    for (const auto& s : *empty_)
        imgs.push_back(s.second);
    for (const char* name :
         {"astronaut", "chelsea", "horse", "brick", "grass", "hubble_deep_field"}) {
        imgs.push_back(cv::imread(kHeldout + "/photo_" + name + ".jpg"));
        ASSERT_FALSE(imgs.back().empty()) << name;
    }
    cv::RNG rng(77004);
    for (int i = 0; i < 6; ++i) {  // smoothed noise and random shapes
        cv::Mat small(rng.uniform(4, 40), rng.uniform(6, 60), CV_8UC3), img;
        rng.fill(small, cv::RNG::UNIFORM, 0, 256);
        cv::resize(small, img, {1280, 720}, 0, 0, i % 2 ? cv::INTER_CUBIC : cv::INTER_NEAREST);
        for (int k = 0; k < 12; ++k) {
            const cv::Point a(rng.uniform(0, 1280), rng.uniform(0, 720));
            const cv::Scalar c(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
            if (k % 2)
                cv::rectangle(img, a, a + cv::Point(rng.uniform(20, 300), rng.uniform(20, 200)), c,
                              -1);
            else
                cv::circle(img, a, rng.uniform(10, 120), c, -1);
        }
        imgs.push_back(img);
    }
    VehicleDetector detector(engine("vehicle.engine"), kVehicleScore, kVehicleIou);
    std::vector<std::vector<ObjBox>> vehicles;
    detector.detect(imgs, vehicles);
    ASSERT_EQ(vehicles.size(), imgs.size());
    Tally clean{"no-vehicle images without any vehicle"};
    for (const auto& v : vehicles)
        clean.add(v.empty());
    EXPECT_GE(clean.hits, clean.total - kFloor.noVehicleImagesWithVehicles);
}

// The bundled scenes blurred, at half brightness, with sensor noise, compressed hard and
// rotated: each change is held to its own figure.
TEST_F(DemoAccuracy, ScenesSurviveBlurDarknessNoiseCompressionAndRotation) {
    struct Case {
        const char* what;
        std::function<cv::Mat(const cv::Mat&, cv::RNG&)> change;
        double angle;  // degrees the truth turns with the image
    };
    const auto blur = [](const cv::Mat& m, cv::RNG&) {
        cv::Mat o;
        cv::GaussianBlur(m, o, {0, 0}, 1.5);
        return o;
    };
    const auto dark = [](const cv::Mat& m, cv::RNG&) {
        cv::Mat o;
        m.convertTo(o, -1, 0.5);
        return o;
    };
    const auto noisy = [](const cv::Mat& m, cv::RNG& rng) {
        cv::Mat n(m.size(), CV_16SC3), o;
        rng.fill(n, cv::RNG::NORMAL, 0, 10);
        cv::add(m, n, o, cv::noArray(), CV_8UC3);
        return o;
    };
    const auto jpeg = [](const cv::Mat& m, cv::RNG&) {
        std::vector<uchar> buf;
        cv::imencode(".jpg", m, buf, {cv::IMWRITE_JPEG_QUALITY, 30});
        return cv::imdecode(buf, cv::IMREAD_COLOR);
    };
    const auto turn = [](const cv::Mat& m, cv::RNG&) {
        cv::Mat o;
        const cv::Mat r = cv::getRotationMatrix2D({m.cols / 2.0f, m.rows / 2.0f}, 5.0, 1.0);
        cv::warpAffine(m, o, r, m.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
        return o;
    };
    const Case cases[] = {{"blur 1.5", blur, 0},
                          {"half brightness", dark, 0},
                          {"noise 10", noisy, 0},
                          {"jpeg 30", jpeg, 0},
                          {"rotated 5", turn, 5.0}};
    VehicleDetector detector(engine("vehicle.engine"), kVehicleScore, kVehicleIou);
    VehiclePlateDetector reader(engine("plate.engine"), engine("char.engine"), kPlateScore,
                                kPlateIou, kCharScore, kCharIou);
    VehicleColorClassifier colours(engine("color.engine"));
    cv::RNG rng(77005);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string w = c.what;
        Tally labels{w + ": vehicles found with their label"};
        Tally found{w + ": plates found"}, exact{w + ": plates exact"};
        Tally colour{w + ": vehicle colour"};
        std::vector<cv::Mat> crops;
        std::vector<std::string> truthColours;
        for (const auto& name : sceneNames()) {
            const cv::Mat img = c.change(scenes_->at(name), rng);
            const cv::Mat turn =
                cv::getRotationMatrix2D({img.cols / 2.0f, img.rows / 2.0f}, c.angle, 1.0);
            // a truth point or box through the same rotation
            const auto move = [&](double x, double y) {
                return cv::Point2d(
                    turn.at<double>(0, 0) * x + turn.at<double>(0, 1) * y + turn.at<double>(0, 2),
                    turn.at<double>(1, 0) * x + turn.at<double>(1, 1) * y + turn.at<double>(1, 2));
            };
            std::vector<cv::Mat> imgs{img};
            std::vector<std::vector<ObjBox>> vehicles;
            detector.detect(imgs, vehicles);
            std::vector<std::vector<Plate>> plates;
            reader.detect(imgs, plates, false);
            ASSERT_EQ(plates.size(), 1u);
            std::vector<std::pair<Rect, std::string>> truths;
            for (const Vehicle* v : vehiclesIn(name)) {
                if (c.angle == 0)
                    truths.push_back({v->box, v->detector});
                const cv::Point2d pc =
                    move((v->plate.x1 + v->plate.x2) / 2.0, (v->plate.y1 + v->plate.y2) / 2.0);
                const Plate* hit = readAt(plates[0], cv::Point(int(pc.x), int(pc.y)));
                found.add(hit != nullptr);
                exact.add(hit && hit->text == v->text);
                if (c.angle == 0) {
                    crops.push_back(img(cv::Rect(v->box.x1, v->box.y1, v->box.x2 - v->box.x1,
                                                 v->box.y2 - v->box.y1)));
                    truthColours.push_back(v->color);
                }
            }
            matchBoxes(truths, vehicles[0], &labels, nullptr);
        }
        std::vector<ObjCls> named;
        colours.classify(crops, named);
        ASSERT_EQ(named.size(), crops.size());
        for (size_t i = 0; i < crops.size(); ++i)
            colour.add(named[i].label == truthColours[i]);
        const Floors::Changed& f = kFloor.changed.at(w);
        EXPECT_GE(found.share(), f.found);
        EXPECT_GE(exact.share(), f.exact);
        if (c.angle == 0) {
            EXPECT_GE(labels.share(), f.labels);
            EXPECT_GE(colour.share(), f.colour);
        }
    }
}

}  // namespace
}  // namespace quarrow
