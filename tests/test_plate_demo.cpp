// The format check on real reads: the bundled engines on the bundled scenes (data/demo,
// ground truth in truth.tsv), as they are and mirrored.

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <quarrow/models/vehicle_plate_detector.h>

namespace quarrow {
namespace {

const std::string kDemo = QUARROW_DEMO_DIR;

// The thresholds the README's commands use.
constexpr float kPlateScore = 0.4f, kPlateIou = 0.3f;
constexpr float kCharScore = 0.25f, kCharIou = 0.3f;

struct TruePlate {
    int cx = 0, cy = 0;  // centre of the plate in scene pixels
    int width = 0, height = 0;
    std::string text;
    std::string color;
    // Two-row plates are 2:1, one-row ones about 3:1.
    bool twoRows() const { return width < 2.5 * height; }
};

// Scene name to its plates.
std::map<std::string, std::vector<TruePlate>> loadTruth() {
    std::map<std::string, std::vector<TruePlate>> out;
    std::ifstream in(kDemo + "/truth.tsv");
    std::string line;
    if (!in || !std::getline(in, line)) {
        return out;
    }
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string cell; std::getline(ss, cell, '\t');) {
            f.push_back(cell);
        }
        if (f.size() < 16) {
            ADD_FAILURE() << "short truth row: " << line;
            continue;
        }
        TruePlate p;
        p.cx = (std::stoi(f[11]) + std::stoi(f[13])) / 2;
        p.cy = (std::stoi(f[12]) + std::stoi(f[14])) / 2;
        p.width = std::stoi(f[13]) - std::stoi(f[11]);
        p.height = std::stoi(f[14]) - std::stoi(f[12]);
        p.color = f[10];
        p.text = f[15];
        out[f[0]].push_back(p);
    }
    return out;
}

// The true plate whose centre lies in the read's rectangle, or null.
const TruePlate* truthOf(const Plate& read, const std::vector<TruePlate>& truth) {
    for (const TruePlate& t : truth) {
        if (t.cx >= read.x && t.cx < read.x + read.width && t.cy >= read.y &&
            t.cy < read.y + read.height) {
            return &t;
        }
    }
    return nullptr;
}

class PlateDemo : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        truth_ = new std::map<std::string, std::vector<TruePlate>>(loadTruth());
        PlateReadOptions twoRows;
        twoRows.twoRows = true;
        plain_ = new VehiclePlateDetector(kDemo + "/plate.engine", kDemo + "/char.engine",
                                          kPlateScore, kPlateIou, kCharScore, kCharIou);
        twoRow_ = new VehiclePlateDetector(kDemo + "/plate.engine", kDemo + "/char.engine",
                                           kPlateScore, kPlateIou, kCharScore, kCharIou, twoRows);
    }
    static void TearDownTestSuite() {
        delete truth_;
        delete plain_;
        delete twoRow_;
    }
    static cv::Mat scene(const std::string& name) {
        cv::Mat img = cv::imread(kDemo + "/" + name, cv::IMREAD_COLOR);
        EXPECT_FALSE(img.empty()) << name;
        return img;
    }

    static std::map<std::string, std::vector<TruePlate>>* truth_;
    static VehiclePlateDetector* plain_;
    static VehiclePlateDetector* twoRow_;
};

std::map<std::string, std::vector<TruePlate>>* PlateDemo::truth_ = nullptr;
VehiclePlateDetector* PlateDemo::plain_ = nullptr;
VehiclePlateDetector* PlateDemo::twoRow_ = nullptr;

// The scenes' plates are drawn in real formats, so that an exact read is a valid one.
TEST_F(PlateDemo, EveryTruePlateIsValid) {
    ASSERT_FALSE(truth_->empty()) << "cannot read " << kDemo << "/truth.tsv";
    for (const auto& [name, truth] : *truth_) {
        for (const TruePlate& t : truth) {
            EXPECT_TRUE(isValidPlate(t.text, t.color))
                << name << ": " << t.text << " " << t.color
                << " is not a plate number of this colour (quarrow/models/plate_format.h lists the "
                   "formats, with the letters a serial may hold)";
        }
    }
}

TEST_F(PlateDemo, EveryExactReadIsValidAndTwoRowReadingKeepsIt) {
    ASSERT_FALSE(truth_->empty()) << "cannot read " << kDemo << "/truth.tsv";
    int exact = 0;
    for (const auto& [name, truth] : *truth_) {
        std::vector<cv::Mat> images = {scene(name)};
        std::vector<std::vector<Plate>> plain, twoRow;
        plain_->detect(images, plain, false);
        twoRow_->detect(images, twoRow, false);
        ASSERT_EQ(plain.size(), 1u);
        ASSERT_EQ(twoRow.size(), 1u);
        ASSERT_EQ(twoRow[0].size(), plain[0].size()) << name;
        for (size_t k = 0; k < plain[0].size(); ++k) {
            const Plate& p = plain[0][k];
            const TruePlate* t = truthOf(p, truth);
            SCOPED_TRACE(name + ": " + p.text);
            // the format depends on the colour: a read is valid when text and colour are right
            if (t != nullptr && t->text == p.text) {
                ++exact;
                if (p.color == t->color) {
                    EXPECT_TRUE(p.valid) << p.color;
                }
                EXPECT_EQ(twoRow[0][k].text, p.text);
            }
            if (t != nullptr && t->text == twoRow[0][k].text && twoRow[0][k].color == t->color) {
                EXPECT_TRUE(twoRow[0][k].valid) << twoRow[0][k].color;
            }
        }
    }
    std::printf("[ measured ] %d exact reads, valid where the colour is right too\n", exact);
    EXPECT_GT(exact, 0);
}

// Two-row reading must cost one-row plates nothing: over some thousands of one-row reads
// (the scenes' plates turned, scaled, blurred, compressed and noisy, six to an image) the
// two-row reader gives exactly the one-row reader's text and scores, while it puts the
// two-row plates in order.
TEST_F(PlateDemo, TwoRowReadingChangesNoOneRowRead) {
    ASSERT_FALSE(truth_->empty()) << "cannot read " << kDemo << "/truth.tsv";
    struct Degrade {
        double blur;  // Gaussian sigma, 0 for none
        int jpeg;     // quality, 0 for none
        double noise;
    };
    const double angles[] = {-8, -4, 0, 4, 8};
    const double widths[] = {80, 110, 150};  // plate width in the tile
    const Degrade degrades[] = {{0, 0, 0}, {1.2, 0, 0}, {2.0, 0, 0}, {0, 30, 0}, {0, 0, 8}};
    constexpr int kTileW = 256, kTileH = 160, kCols = 2, kRows = 3;

    struct Tile {
        cv::Mat pixels;
        const TruePlate* plate;
    };
    std::vector<Tile> tiles;
    cv::RNG rng(39);
    for (const auto& [name, truth] : *truth_) {
        const cv::Mat img = scene(name);
        for (const TruePlate& t : truth) {
            for (double angle : angles) {
                for (double width : widths) {
                    for (const Degrade& d : degrades) {
                        // the plate's centre to the tile's, turned and scaled
                        cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(t.cx, t.cy), angle,
                                                            width / t.width);
                        m.at<double>(0, 2) += kTileW / 2.0 - t.cx;
                        m.at<double>(1, 2) += kTileH / 2.0 - t.cy;
                        cv::Mat tile;
                        cv::warpAffine(img, tile, m, {kTileW, kTileH}, cv::INTER_LINEAR,
                                       cv::BORDER_REPLICATE);
                        if (d.blur > 0) {
                            cv::GaussianBlur(tile, tile, {0, 0}, d.blur);
                        }
                        if (d.jpeg > 0) {
                            std::vector<uchar> buf;
                            cv::imencode(".jpg", tile, buf, {cv::IMWRITE_JPEG_QUALITY, d.jpeg});
                            tile = cv::imdecode(buf, cv::IMREAD_COLOR);
                        }
                        if (d.noise > 0) {
                            cv::Mat n(tile.size(), CV_16SC3);
                            rng.fill(n, cv::RNG::NORMAL, 0, d.noise);
                            cv::Mat wide;
                            tile.convertTo(wide, CV_16SC3);
                            cv::Mat(wide + n).convertTo(tile, CV_8UC3);
                        }
                        tiles.push_back({tile, &t});
                    }
                }
            }
        }
    }

    int oneRowReads = 0, twoRowPlates = 0, twoRowInOrder = 0;
    for (size_t first = 0; first < tiles.size(); first += kCols * kRows) {
        cv::Mat mosaic(kTileH * kRows, kTileW * kCols, CV_8UC3, cv::Scalar::all(128));
        std::vector<const Tile*> placed;
        for (size_t k = first; k < std::min(tiles.size(), first + kCols * kRows); ++k) {
            const int cell = static_cast<int>(k - first);
            tiles[k].pixels.copyTo(
                mosaic(cv::Rect((cell % kCols) * kTileW, (cell / kCols) * kTileH, kTileW, kTileH)));
            placed.push_back(&tiles[k]);
        }
        std::vector<cv::Mat> images = {mosaic};
        std::vector<std::vector<Plate>> plain, twoRow;
        plain_->detect(images, plain, false);
        twoRow_->detect(images, twoRow, false);
        ASSERT_EQ(plain.size(), 1u);
        ASSERT_EQ(twoRow.size(), 1u);
        ASSERT_EQ(twoRow[0].size(), plain[0].size());
        for (size_t k = 0; k < plain[0].size(); ++k) {
            const Plate& p = plain[0][k];
            const Plate& q = twoRow[0][k];
            const int cx = p.box.x + p.box.width / 2, cy = p.box.y + p.box.height / 2;
            const size_t cell = static_cast<size_t>((cy / kTileH) * kCols + cx / kTileW);
            if (p.text.empty() || cx < 0 || cy < 0 || cell >= placed.size()) {
                continue;
            }
            const TruePlate& t = *placed[cell]->plate;
            if (t.twoRows()) {
                ++twoRowPlates;
                twoRowInOrder += q.text == t.text;
                continue;
            }
            ++oneRowReads;
            EXPECT_EQ(q.text, p.text) << t.text << " in tile " << first + cell;
            EXPECT_EQ(q.charScores, p.charScores) << t.text << " in tile " << first + cell;
        }
    }
    std::printf(
        "[ measured ] %d one-row reads the same both ways; two-row plates read exactly "
        "in order %d of %d\n",
        oneRowReads, twoRowInOrder, twoRowPlates);
    EXPECT_GE(oneRowReads, 2000);
    EXPECT_GT(twoRowInOrder * 2, twoRowPlates);
}

// A mirrored plate reads as characters (the model knows no "mirrored" class), but the
// text should almost never pass the format check: the letter and region slots land on
// digits and the serial's shape breaks. Symmetric glyphs (0, 8, H, M, ...) can still
// make a well-formed text now and then, so a few are allowed.
TEST_F(PlateDemo, MirroredPlatesAreRarelyValid) {
    ASSERT_FALSE(truth_->empty()) << "cannot read " << kDemo << "/truth.tsv";
    int reads = 0, withText = 0, valid = 0;
    for (const auto& entry : *truth_) {
        cv::Mat mirrored;
        cv::flip(scene(entry.first), mirrored, 1);
        std::vector<cv::Mat> images = {mirrored};
        for (VehiclePlateDetector* reader : {plain_, twoRow_}) {
            std::vector<std::vector<Plate>> plates;
            reader->detect(images, plates, false);
            ASSERT_EQ(plates.size(), 1u);
            for (const Plate& p : plates[0]) {
                ++reads;
                withText += !p.text.empty();
                if (p.valid) {
                    ++valid;
                    std::printf("[ measured ] valid mirrored read in %s: %s %s\n",
                                entry.first.c_str(), p.text.c_str(), p.color.c_str());
                }
            }
        }
    }
    std::printf("[ measured ] %d mirrored reads, %d with text, %d valid\n", reads, withText, valid);
    EXPECT_GT(withText, reads / 2);
    EXPECT_LE(valid * 10, reads) << "more than one mirrored read in 10 is a well-formed plate";
}

}  // namespace
}  // namespace quarrow
