// Writes the quick-start samples: three synthetic street images and recorded engines
// for every task, into <dir>/images and <dir>/engines.
//
// The engines are recorded outputs, not trained networks: each one returns a fixed
// sequence of output tensors, one set per engine run, whatever the image. The sequences
// are laid out for `quarrow analyze` (or `detect`, then `color`/`type`/`encode --crops`)
// over the three images in name order, so the boxes land on the vehicles drawn here.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <quarrow/platform/cpu/engine_file.h>

namespace {

namespace fs = std::filesystem;
using quarrow::cpu::BindingDesc;
using quarrow::cpu::EngineDesc;
using quarrow::cpu::ExecutorKind;
using quarrow::cpu::RecordedOutputs;

constexpr int kImageW = 640;
constexpr int kImageH = 360;
// Detection canvases: vehicles and parts 320 x 320, plates 160 x 160, characters 144 x 48.
constexpr int kVehicleCanvas = 320;
constexpr int kPlateCanvas = 160;
constexpr int kCharW = 144;
constexpr int kCharH = 48;
constexpr int kFeatureDim = 32;

// The character classes, in the character engine's class order.
const char* const kChars[] = {
    "0",  "1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9",  "A",  "B",  "C",  "D",  "E",
    "F",  "G",  "H",  "WJ", "J",  "K",  "L",  "M",  "N",  "O",  "P",  "Q",  "R",  "S",  "T",
    "U",  "V",  "W",  "X",  "Y",  "Z",  "云", "粤", "鄂", "豫", "渝", "新", "湘", "皖", "苏",
    "陕", "琼", "青", "宁", "闽", "蒙", "鲁", "辽", "京", "晋", "津", "冀", "吉", "沪", "黑",
    "桂", "贵", "赣", "甘", "浙", "川", "藏", "挂", "学", "警", "防"};
constexpr int kCharCount = sizeof(kChars) / sizeof(kChars[0]);

struct Vehicle {
    cv::Rect box;
    int vehicleClass;  // car 0, bus 1, truck 2
    int scanClass;     // truck 0, bus 1, car 2, ...
    float score;
    cv::Scalar body;  // BGR
    int colorClass;   // black, blue, grey, other, red, white, yellow
    int typeClass;    // bus, business_car, construction_truck, large_truck, sedan, ...
    int identity;     // vehicles of one identity get nearby features
    std::vector<std::string> plate;  // characters, one table entry each
    int plateColor;                  // blue, green, yellow, white
};

struct Scene {
    std::string name;
    std::vector<Vehicle> vehicles;
};

std::vector<Scene> scenes() {
    return {
        {"street_01.jpg",
         {{{40, 170, 220, 130},
           0,
           2,
           0.91f,
           {40, 40, 200},
           4,
           4,
           0,
           {"京", "A", "1", "2", "3", "4", "5"},
           0},
          {{330, 70, 280, 240},
           1,
           1,
           0.87f,
           {235, 235, 235},
           5,
           0,
           1,
           {"沪", "B", "6", "G", "8", "K", "2"},
           2}}},
        {"street_02.jpg",
         {{{120, 100, 400, 230},
           2,
           0,
           0.95f,
           {170, 90, 30},
           1,
           3,
           2,
           {"粤", "C", "7", "7", "1", "0", "9"},
           2}}},
        {"street_03.jpg",
         {{{300, 190, 210, 125},
           0,
           2,
           0.83f,
           {45, 45, 195},
           4,
           4,
           0,
           {"京", "A", "1", "2", "3", "4", "5"},
           0}}},
    };
}

BindingDesc binding(const std::string& name, bool input, std::vector<int> dims) {
    BindingDesc b;
    b.name = name;
    b.isInput = input;
    b.dims.nbDims = static_cast<int32_t>(dims.size());
    for (size_t i = 0; i < dims.size(); ++i) {
        b.dims.d[i] = dims[i];
    }
    return b;
}

// Letterbox geometry of an image of w x h on a square or rectangular canvas, as the
// detection model computes it.
struct Letterbox {
    float ratio;
    int wStart;
    int hStart;
};

Letterbox letterbox(int w, int h, int canvasW, int canvasH) {
    const float ratio = static_cast<float>(
        std::min(static_cast<double>(canvasW) / w, static_cast<double>(canvasH) / h));
    const int sw = static_cast<int>(w * ratio);
    const int sh = static_cast<int>(h * ratio);
    return {ratio, (canvasW - sw) / 2, (canvasH - sh) / 2};
}

// One detection output set: candidates in order, the rest zero.
struct Candidate {
    cv::Rect box;  // in pixels of the image the engine sees
    int cls;
    float score;
};

RecordedOutputs detections(const std::vector<Candidate>& cands, int n, int classes,
                           const Letterbox& lb) {
    RecordedOutputs out;
    out.tensors.assign(2, {});
    out.tensors[0].assign(static_cast<size_t>(n) * classes, 0.0f);
    out.tensors[1].assign(static_cast<size_t>(n) * 4, 0.0f);
    for (size_t i = 0; i < cands.size() && i < static_cast<size_t>(n); ++i) {
        const Candidate& c = cands[i];
        out.tensors[0][i * classes + c.cls] = c.score;
        // A quarter pixel inside, so the model's truncation maps back to the same pixel.
        const float x1 = c.box.x * lb.ratio + lb.wStart + 0.25f;
        const float y1 = c.box.y * lb.ratio + lb.hStart + 0.25f;
        const float x2 = (c.box.x + c.box.width) * lb.ratio + lb.wStart + 0.25f;
        const float y2 = (c.box.y + c.box.height) * lb.ratio + lb.hStart + 0.25f;
        out.tensors[1][i * 4 + 0] = x1;
        out.tensors[1][i * 4 + 1] = y1;
        out.tensors[1][i * 4 + 2] = x2;
        out.tensors[1][i * 4 + 3] = y2;
    }
    return out;
}

EngineDesc detectionEngine(int canvasW, int canvasH, int n, int classes) {
    EngineDesc d;
    d.bindings = {binding("images", true, {1, canvasH, canvasW, 3}),
                  binding("scores", false, {1, n, classes}), binding("boxes", false, {1, n, 1, 4})};
    d.maxBatchSize = 1;
    d.kind = ExecutorKind::kRecorded;
    return d;
}

EngineDesc classificationEngine(int classes) {
    EngineDesc d;
    d.bindings = {binding("input", true, {1, 64, 64, 3}), binding("output", false, {1, classes})};
    d.maxBatchSize = 1;
    d.kind = ExecutorKind::kRecorded;
    return d;
}

RecordedOutputs classScores(int classes, int winner, float score) {
    RecordedOutputs out;
    // The rest of the mass spread evenly, so the scores add up to 1 as a softmax would.
    std::vector<float> v(classes, (1.0f - score) / (classes - 1));
    v[winner] = score;
    out.tensors.push_back(v);
    return out;
}

// The plate rectangle drawn on a vehicle, in image pixels.
cv::Rect plateRect(const Vehicle& v) {
    const int w = std::max(44, v.box.width / 4);
    const int h = std::max(14, w * 3 / 10);
    return {v.box.x + (v.box.width - w) / 2, v.box.y + v.box.height - h - v.box.height / 8, w, h};
}

// The crop the plate reader cuts around a plate box (0.3 of its height on each side,
// clamped to 1 .. size - 1), as the reader computes it.
cv::Rect plateCrop(const cv::Rect& p, int cols, int rows) {
    const int bia = static_cast<int>(p.height * 0.3f);
    const int x2 = p.x + p.width + bia;
    const int y2 = p.y + p.height + bia;
    const int x = std::max(1, p.x - bia);
    const int y = std::max(1, p.y - bia);
    return {x, y, std::min(cols - 1, x2) - x, std::min(rows - 1, y2) - y};
}

int charClass(const std::string& c) {
    for (int i = 0; i < kCharCount; ++i) {
        if (c == kChars[i]) {
            return i;
        }
    }
    return 0;
}

void drawScene(const Scene& s, cv::Mat& img, std::mt19937& rng) {
    img.create(kImageH, kImageW, CV_8UC3);
    // Sky, buildings, road with lane marks.
    for (int y = 0; y < kImageH; ++y) {
        const double t = static_cast<double>(y) / kImageH;
        const cv::Scalar c = y < 120 ? cv::Scalar(230 - 60 * t, 200 - 40 * t, 160 - 40 * t)
                                     : cv::Scalar(95 + 30 * t, 95 + 30 * t, 100 + 30 * t);
        cv::line(img, {0, y}, {kImageW - 1, y}, c);
    }
    std::uniform_int_distribution<int> shade(120, 190);
    for (int x = 0; x < kImageW; x += 80) {
        const int g = shade(rng);
        cv::rectangle(img, cv::Rect(x, 40 + (x % 3) * 15, 70, 80 - (x % 3) * 15),
                      cv::Scalar(g, g - 10, g - 25), cv::FILLED);
    }
    for (int x = 0; x < kImageW; x += 90) {
        cv::rectangle(img, cv::Rect(x, 330, 50, 6), cv::Scalar(230, 230, 230), cv::FILLED);
    }
    for (const Vehicle& v : s.vehicles) {
        const cv::Rect b = v.box;
        const cv::Rect body(b.x, b.y + b.height / 4, b.width, b.height * 5 / 8);
        const cv::Rect cabin(b.x + b.width / 8, b.y, b.width * 3 / 4, b.height / 3);
        cv::rectangle(img, cabin, v.body, cv::FILLED);
        cv::rectangle(img, body, v.body, cv::FILLED);
        cv::rectangle(img, cv::Rect(cabin.x + 6, cabin.y + 6, cabin.width - 12, cabin.height - 8),
                      cv::Scalar(90, 60, 40), cv::FILLED);
        const int r = std::max(8, b.height / 8);
        cv::circle(img, {b.x + b.width / 5, b.y + b.height - r}, r, cv::Scalar(25, 25, 25),
                   cv::FILLED);
        cv::circle(img, {b.x + b.width * 4 / 5, b.y + b.height - r}, r, cv::Scalar(25, 25, 25),
                   cv::FILLED);
        const cv::Rect p = plateRect(v);
        const cv::Scalar plateBg = v.plateColor == 0   ? cv::Scalar(160, 60, 10)
                                   : v.plateColor == 1 ? cv::Scalar(80, 180, 80)
                                   : v.plateColor == 2 ? cv::Scalar(20, 200, 240)
                                                       : cv::Scalar(240, 240, 240);
        const cv::Scalar ink = v.plateColor == 0 ? cv::Scalar(255, 255, 255) : cv::Scalar(0, 0, 0);
        cv::rectangle(img, p, plateBg, cv::FILLED);
        // The region character is a block here: the Hershey fonts have no CJK glyphs.
        cv::rectangle(img, cv::Rect(p.x + 3, p.y + 3, p.height - 6, p.height - 6), ink, cv::FILLED);
        std::string latin;
        for (size_t i = 1; i < v.plate.size(); ++i) {
            latin += v.plate[i];
        }
        // Scaled to fit the rest of the plate.
        const int room = p.width - p.height - 2;
        int baseline = 0;
        const cv::Size unit = cv::getTextSize(latin, cv::FONT_HERSHEY_PLAIN, 1.0, 1, &baseline);
        const double scale = std::min(room / static_cast<double>(unit.width),
                                      (p.height - 6) / static_cast<double>(unit.height));
        cv::putText(img, latin,
                    {p.x + p.height, p.y + (p.height + static_cast<int>(unit.height * scale)) / 2},
                    cv::FONT_HERSHEY_PLAIN, scale, ink, 1, cv::LINE_AA);
    }
    cv::Mat noise(img.size(), CV_8UC3);
    cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(4));
    cv::add(img, noise, img);
}

std::vector<float> featureOf(int identity, std::mt19937& rng) {
    std::mt19937 idRng(1000 + identity);
    std::normal_distribution<float> unit(0.0f, 1.0f);
    std::normal_distribution<float> jitter(0.0f, 0.08f);
    std::vector<float> f(kFeatureDim);
    for (float& v : f) {
        v = unit(idRng) + jitter(rng);
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const fs::path root(argv[1]);
    try {
        fs::create_directories(root / "images");
        fs::create_directories(root / "engines");
        std::mt19937 rng(20261220);

        EngineDesc vehicle = detectionEngine(kVehicleCanvas, kVehicleCanvas, 8, 3);
        EngineDesc scan = detectionEngine(kVehicleCanvas, kVehicleCanvas, 16, 9);
        EngineDesc plate = detectionEngine(kPlateCanvas, kPlateCanvas, 4, 4);
        EngineDesc chars = detectionEngine(kCharW, kCharH, 8, kCharCount);
        EngineDesc color = classificationEngine(7);
        EngineDesc type = classificationEngine(9);
        EngineDesc feature;
        feature.bindings = {binding("input", true, {1, 3, 64, 64}),
                            binding("output", false, {1, kFeatureDim})};
        feature.kind = ExecutorKind::kRecorded;

        const Letterbox full = letterbox(kImageW, kImageH, kVehicleCanvas, kVehicleCanvas);
        for (const Scene& s : scenes()) {
            cv::Mat img;
            drawScene(s, img, rng);
            if (!cv::imwrite((root / "images" / s.name).string(), img,
                             {cv::IMWRITE_JPEG_QUALITY, 92})) {
                throw std::runtime_error("cannot write " + s.name);
            }
            std::vector<Candidate> found, parts;
            for (const Vehicle& v : s.vehicles) {
                found.push_back({v.box, v.vehicleClass, v.score});
                parts.push_back({v.box, v.scanClass, v.score});
                const int r = std::max(8, v.box.height / 8);
                for (int cx : {v.box.x + v.box.width / 5, v.box.x + v.box.width * 4 / 5}) {
                    parts.push_back(
                        {{cx - r, v.box.y + v.box.height - 2 * r, 2 * r, 2 * r}, 8, 0.8f});
                }
            }
            vehicle.recorded.push_back(detections(found, 8, 3, full));
            scan.recorded.push_back(detections(parts, 16, 9, full));

            for (const Vehicle& v : s.vehicles) {
                // The plate stage sees the vehicle crop; the character stage the plate crop.
                const cv::Rect crop = v.box & cv::Rect(0, 0, kImageW, kImageH);
                const cv::Rect inCrop = plateRect(v) - crop.tl();
                plate.recorded.push_back(
                    detections({{inCrop, v.plateColor, 0.9f}}, 4, 4,
                               letterbox(crop.width, crop.height, kPlateCanvas, kPlateCanvas)));
                const cv::Rect pc = plateCrop(inCrop, crop.width, crop.height);
                const Letterbox lb = letterbox(pc.width, pc.height, kCharW, kCharH);
                // Characters listed out of order: the reader sorts them by x.
                std::vector<Candidate> cs;
                const int n = static_cast<int>(v.plate.size());
                const int step = std::max(1, pc.width / (n + 1));
                for (int k = n - 1; k >= 0; --k) {
                    const int i = (k * 3) % n;
                    cs.push_back({{step / 2 + i * step, pc.height / 4, step - 1, pc.height / 2},
                                  charClass(v.plate[i]),
                                  0.8f + 0.02f * (i % 5)});
                }
                chars.recorded.push_back(detections(cs, 8, kCharCount, lb));
                color.recorded.push_back(classScores(7, v.colorClass, 0.78f + 0.03f * v.identity));
                type.recorded.push_back(classScores(9, v.typeClass, 0.72f + 0.05f * v.identity));
                RecordedOutputs f;
                f.tensors.push_back(featureOf(v.identity, rng));
                feature.recorded.push_back(f);
            }
        }
        const std::pair<const char*, const EngineDesc*> engines[] = {
            {"vehicle.engine", &vehicle}, {"scan.engine", &scan},   {"plate.engine", &plate},
            {"char.engine", &chars},      {"color.engine", &color}, {"type.engine", &type},
            {"feature.engine", &feature}};
        for (const auto& [name, desc] : engines) {
            quarrow::cpu::writeEngineFile((root / "engines" / name).string(), *desc);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_samples: %s\n", e.what());
        return 1;
    }
    return 0;
}
