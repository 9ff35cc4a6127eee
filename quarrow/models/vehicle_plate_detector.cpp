#include <quarrow/models/vehicle_plate_detector.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <queue>
#include <utility>

#include <quarrow/models/quarrow_error.h>

namespace quarrow {

namespace {

// The table entry at index, or nothing for an index outside the table.
const std::string& entryOrEmpty(const std::vector<std::string>& table, int index) {
    static const std::string kNone;
    if (index < 0 || static_cast<size_t>(index) >= table.size()) {
        return kNone;
    }
    return table[index];
}

// Classes each character box offers to the candidates.
constexpr int kCandidateClasses = 3;

// Characters (Unicode code points) in a UTF-8 table entry: its bytes that do not continue
// a sequence.
size_t characterCount(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) {
        n += (c & 0xC0) != 0x80;
    }
    return n;
}

double median(std::vector<double> v) {
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + mid, v.end());
    if (v.size() % 2 == 1) {
        return v[mid];
    }
    const double upper = v[mid];
    return (*std::max_element(v.begin(), v.begin() + mid) + upper) / 2;
}

// Boxes in order of ascending x, ties as getSortIndex leaves them.
std::vector<int> leftToRight(const std::vector<ObjBox>& boxes, const std::vector<int>& which) {
    std::vector<float> Xs;
    Xs.reserve(which.size());
    for (int k : which) {
        Xs.push_back(-static_cast<float>(boxes[k].x));
    }
    std::vector<int> order;
    order.reserve(which.size());
    for (int idx : getSortIndex(Xs)) {
        order.push_back(which[idx]);
    }
    return order;
}

// The top row of boxes when they form two rows, else empty.
std::vector<bool> topRow(const std::vector<ObjBox>& boxes) {
    const size_t n = boxes.size();
    std::vector<double> heights(n), cx(n), cy(n);
    for (size_t k = 0; k < n; ++k) {
        heights[k] = boxes[k].height;
        cx[k] = boxes[k].x + boxes[k].width / 2.0;
        cy[k] = boxes[k].y + boxes[k].height / 2.0;
    }
    const double h = median(heights);
    if (!(h > 0)) {
        return {};
    }
    // Tilt: the median slope of pairs side by side.
    std::vector<double> slopes;
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            const double dx = cx[j] - cx[i], dy = cy[j] - cy[i];
            if (std::abs(dy) < h / 2 && std::abs(dx) >= h / 2) {
                slopes.push_back(dy / dx);
            }
        }
    }
    const double slope = slopes.empty() ? 0.0 : median(slopes);
    std::vector<double> level(n);
    for (size_t k = 0; k < n; ++k) {
        level[k] = cy[k] - slope * cx[k];
    }
    std::vector<double> sorted = level;
    std::sort(sorted.begin(), sorted.end());
    double gap = 0, split = 0;
    for (size_t k = 1; k < n; ++k) {
        if (sorted[k] - sorted[k - 1] > gap) {
            gap = sorted[k] - sorted[k - 1];
            split = sorted[k];
        }
    }
    if (!(gap > h / 2)) {
        return {};
    }
    std::vector<bool> top(n);
    for (size_t k = 0; k < n; ++k) {
        top[k] = level[k] < split;
    }
    return top;
}

// One way of reading a plate: a class rank per character box, in reading order.
struct Reading {
    double logScore = 0;  // sum of the logs of the chosen scores
    std::vector<int> ranks;
    size_t lastRaised = 0;  // ranks before this position are not raised further
};

// Higher score first; equal scores: the earlier-better ranks first.
struct ReadingAfter {
    bool operator()(const Reading& a, const Reading& b) const {
        if (a.logScore != b.logScore) {
            return a.logScore < b.logScore;
        }
        return a.ranks > b.ranks;
    }
};

double logOf(float score) {
    return std::log(std::max(0.0, static_cast<double>(score)));
}

// Combinations of offers (one class per position, the best first at each), best first by
// the sum of the logs of their scores, each passed to visit until it returns false or
// budget combinations have been visited. A combination's successors raise one rank at or
// after the last one it raised, so every combination is reached once, and never before
// one that scores at least as high.
template <class Visit>
void bestFirst(const std::vector<std::vector<ClassScore>>& offers, size_t budget, Visit visit) {
    const size_t n = offers.size();
    std::priority_queue<Reading, std::vector<Reading>, ReadingAfter> open;
    // Summed afresh, in reading order, so that a score does not depend on the search path.
    const auto logScoreOf = [&](const std::vector<int>& ranks) {
        double sum = 0;
        for (size_t k = 0; k < n; ++k) {
            sum += logOf(offers[k][ranks[k]].score);
        }
        return sum;
    };
    Reading first;
    first.ranks.assign(n, 0);
    first.logScore = logScoreOf(first.ranks);
    open.push(std::move(first));
    while (!open.empty() && budget-- > 0) {
        const Reading r = open.top();
        open.pop();
        if (!visit(r)) {
            return;
        }
        for (size_t k = r.lastRaised; k < n; ++k) {
            const size_t next = static_cast<size_t>(r.ranks[k]) + 1;
            if (next < offers[k].size()) {
                Reading s = r;
                s.ranks[k] = static_cast<int>(next);
                s.logScore = logScoreOf(s.ranks);
                s.lastRaised = k;
                open.push(std::move(s));
            }
        }
    }
}

// Characters that look alike on a plate, in groups; any two of a group are a
// confusable pair.
const char* const kConfusable[] = {"0DQO", "17TJ", "2Z", "5S", "8B",  "6G", "4A",
                                   "UV",   "EF",   "PR", "CG", "MNH", "KX"};

bool confusable(const std::string& a, const std::string& b) {
    if (a.size() != 1 || b.size() != 1 || a == b) {
        return false;
    }
    for (const char* group : kConfusable) {
        const std::string g(group);
        if (g.find(a[0]) != std::string::npos && g.find(b[0]) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The region characters' indices in the character table.
constexpr int kFirstRegion = 36;
constexpr int kRegionCount = 31;

}  // namespace

VehiclePlateDetector::VehiclePlateDetector(const std::string& plateModelPath,
                                           const std::string& charModelPath, float plateScoreThres,
                                           float plateIouThres, float charScoreThres,
                                           float charIouThres)
    : chars{"0",  "1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9",  "A",  "B",
            "C",  "D",  "E",  "F",  "G",  "H",  "WJ", "J",  "K",  "L",  "M",  "N",
            "O",  "P",  "Q",  "R",  "S",  "T",  "U",  "V",  "W",  "X",  "Y",  "Z",
            "云", "粤", "鄂", "豫", "渝", "新", "湘", "皖", "苏", "陕", "琼", "青",
            "宁", "闽", "蒙", "鲁", "辽", "京", "晋", "津", "冀", "吉", "沪", "黑",
            "桂", "贵", "赣", "甘", "浙", "川", "藏", "挂", "学", "警", "防"},
      colors{"blue", "green", "yellow", "white"},
      options() {
    // The plate model is built (and loads its engine) first; if the character model
    // fails, the member destructor releases the plate model.
    plateModel.reset(new DetectModel(plateModelPath, plateScoreThres, plateIouThres));
    charModel.reset(new DetectModel(charModelPath, charScoreThres, charIouThres));
}

VehiclePlateDetector::VehiclePlateDetector(const std::string& plateModelPath,
                                           const std::string& charModelPath, float plateScoreThres,
                                           float plateIouThres, float charScoreThres,
                                           float charIouThres, const PlateReadOptions& options)
    : VehiclePlateDetector(plateModelPath, charModelPath, plateScoreThres, plateIouThres,
                           charScoreThres, charIouThres) {
    this->options = options;
    this->options.candidates = std::max(0, options.candidates);
    if (!options.regionEngine.empty()) {
        regionModel.reset(new ClassModel(options.regionEngine, false, ""));
        if (regionModel->classCount() != kRegionCount) {
            throw QuarrowError("classCount() == 31", regionModel->classCount(),
                               options.regionEngine);
        }
    }
}

VehiclePlateDetector::~VehiclePlateDetector() {
    plateModel.reset();
    charModel.reset();
    regionModel.reset();
}

int VehiclePlateDetector::plateClassCount() const {
    return plateModel->classCount();
}

int VehiclePlateDetector::charClassCount() const {
    return charModel->classCount();
}

int VehiclePlateDetector::regionClassCount() const {
    return regionModel ? regionModel->classCount() : 0;
}

std::vector<std::string> VehiclePlateDetector::regionLabels() const {
    if (!regionModel) {
        return {};
    }
    return {chars.begin() + kFirstRegion, chars.begin() + kFirstRegion + kRegionCount};
}

cv::Rect VehiclePlateDetector::crop_func(const ObjBox& box, int cols, int rows) {
    const float saclePara = 0.3f;
    // One margin for all four sides, from the box height alone.
    const int64_t bia = static_cast<int64_t>(box.height * saclePara);
    const int64_t x2 = int64_t(box.x) + box.width + bia;
    const int64_t y2 = int64_t(box.y) + box.height + bia;
    // Edges end at 1 and at cols - 1, rows - 1.
    const int64_t x = std::max<int64_t>(1, box.x - bia);
    const int64_t y = std::max<int64_t>(1, box.y - bia);
    const int64_t w = std::min<int64_t>(cols - 1, x2) - x;
    const int64_t h = std::min<int64_t>(rows - 1, y2) - y;
    if (w <= 0 || h <= 0) {
        return cv::Rect(0, 0, 0, 0);
    }
    // Positive w and h put x and y inside the image, so all four fit in int.
    return cv::Rect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(w),
                    static_cast<int>(h));
}

std::vector<int> VehiclePlateDetector::readingOrder(const std::vector<ObjBox>& boxes) const {
    std::vector<int> all(boxes.size());
    for (size_t k = 0; k < boxes.size(); ++k) {
        all[k] = static_cast<int>(k);
    }
    const std::vector<bool> top =
        options.twoRows && boxes.size() > 1 ? topRow(boxes) : std::vector<bool>();
    if (top.empty()) {
        return leftToRight(boxes, all);
    }
    std::vector<int> upper, lower;
    for (int k : all) {
        (top[k] ? upper : lower).push_back(k);
    }
    std::vector<int> order = leftToRight(boxes, upper);
    const std::vector<int> second = leftToRight(boxes, lower);
    order.insert(order.end(), second.begin(), second.end());
    return order;
}

bool VehiclePlateDetector::plateLayout(const std::vector<ObjBox>& boxes,
                                       const std::vector<int>& order,
                                       const std::string& text) const {
    const std::vector<bool> top =
        options.twoRows && boxes.size() > 1 ? topRow(boxes) : std::vector<bool>();
    if (!top.empty()) {
        return std::count(top.begin(), top.end(), true) == 2;
    }
    if ((order.size() != 7 && order.size() != 8) || text.rfind("WJ", 0) == 0) {
        return true;
    }
    // The separator after the second character leaves the widest gap between centres.
    size_t widest = 0;
    double gap = -1;
    for (size_t k = 0; k + 1 < order.size(); ++k) {
        const ObjBox& a = boxes[order[k]];
        const ObjBox& b = boxes[order[k + 1]];
        const double g = (b.x + b.width / 2.0) - (a.x + a.width / 2.0);
        if (g > gap) {
            gap = g;
            widest = k;
        }
    }
    return widest == 1;
}

void VehiclePlateDetector::readText(const std::vector<ObjBox>& boxes,
                                    const std::vector<std::vector<ClassScore>>* ranked,
                                    const std::vector<int>& order, Plate& plate) const {
    for (int idx : order) {
        const std::string& entry = entryOrEmpty(chars, boxes[idx].class_);
        plate.text += entry;
        plate.charScores.insert(plate.charScores.end(), characterCount(entry), boxes[idx].score);
    }
    plate.rawText = plate.text;
    if (ranked != nullptr && !order.empty()) {
        // The classes each box offers, in reading order: its best first.
        std::vector<std::vector<ClassScore>> offers;
        offers.reserve(order.size());
        for (int idx : order) {
            const std::vector<ClassScore>& r = (*ranked)[idx];
            std::vector<ClassScore> offer{{boxes[idx].class_, boxes[idx].score}};
            for (size_t k = 1; k < r.size(); ++k) {
                if (r[k].score > 0 && !entryOrEmpty(chars, r[k].class_).empty()) {
                    offer.push_back(r[k]);
                }
            }
            offers.push_back(std::move(offer));
        }
        const size_t n = offers.size();
        const auto textOf = [&](const Reading& r) {
            std::string text;
            for (size_t k = 0; k < n; ++k) {
                text += entryOrEmpty(chars, offers[k][r.ranks[k]].class_);
            }
            return text;
        };
        const auto meanOf = [&](const Reading& r) {
            return static_cast<float>(std::exp(r.logScore / static_cast<double>(n)));
        };
        const size_t wanted = static_cast<size_t>(options.candidates);
        if (wanted > 0) {
            // Different combinations may spell the same text; a bound on the search keeps
            // such plates from running through every combination.
            bestFirst(offers, 64 * wanted + n, [&](const Reading& r) {
                PlateCandidate c;
                c.text = textOf(r);
                const bool seen =
                    std::any_of(plate.candidates.begin(), plate.candidates.end(),
                                [&](const PlateCandidate& other) { return other.text == c.text; });
                if (!seen) {
                    c.score = meanOf(r);
                    c.valid = isValidPlate(c.text, plate.color);
                    plate.candidates.push_back(std::move(c));
                }
                return plate.candidates.size() < wanted;
            });
        }
        if (options.correct && !isValidPlate(plate.text, plate.color)) {
            // Only the classes confusable with a box's best take part.
            std::vector<std::vector<ClassScore>> alike(n);
            for (size_t k = 0; k < n; ++k) {
                const std::string& best = entryOrEmpty(chars, offers[k][0].class_);
                alike[k].push_back(offers[k][0]);
                for (size_t j = 1; j < offers[k].size(); ++j) {
                    if (confusable(best, entryOrEmpty(chars, offers[k][j].class_))) {
                        alike[k].push_back(offers[k][j]);
                    }
                }
            }
            offers.swap(alike);
            Reading read;
            read.ranks.assign(n, 0);
            for (size_t k = 0; k < n; ++k) {
                read.logScore += logOf(offers[k][0].score);
            }
            const float rawScore = meanOf(read);
            // The read itself comes first; a bound on the search, as for the candidates.
            bestFirst(offers, 256, [&](const Reading& r) {
                const std::string text = textOf(r);
                if (!isValidPlate(text, plate.color)) {
                    return true;
                }
                if (meanOf(r) >= options.correctRatio * rawScore) {
                    plate.text = text;
                    plate.corrected = true;
                    plate.charScores.clear();
                    for (size_t k = 0; k < n; ++k) {
                        const ClassScore& c = offers[k][r.ranks[k]];
                        plate.charScores.insert(plate.charScores.end(),
                                                characterCount(entryOrEmpty(chars, c.class_)),
                                                c.score);
                    }
                }
                return false;
            });
        }
    }
    plate.minCharScore = plate.charScores.empty()
                             ? 0.0f
                             : *std::min_element(plate.charScores.begin(), plate.charScores.end());
}

std::vector<float> VehiclePlateDetector::rereadRegions(
    const std::vector<cv::Mat>& crops, std::vector<std::vector<ObjBox>>& boxes,
    std::vector<std::vector<std::vector<ClassScore>>>& ranked,
    const std::vector<std::vector<int>>& orders) {
    std::vector<float> scores(crops.size(), -1.0f);
    std::vector<cv::Mat> cuts;
    std::vector<size_t> owners;
    for (size_t m = 0; m < crops.size() && m < boxes.size(); ++m) {
        if (orders[m].empty()) {
            continue;
        }
        const ObjBox& b = boxes[m][orders[m][0]];
        if (b.class_ < kFirstRegion || b.class_ >= kFirstRegion + kRegionCount) {
            continue;
        }
        // The box grown by a quarter of its width and an eighth of its height, in the crop.
        const double gx = b.width * 0.25, gy = b.height * 0.125;
        const int x1 = std::max(0, static_cast<int>(std::floor(b.x - gx)));
        const int y1 = std::max(0, static_cast<int>(std::floor(b.y - gy)));
        const int x2 = std::min(crops[m].cols, static_cast<int>(std::ceil(b.x + b.width + gx)));
        const int y2 = std::min(crops[m].rows, static_cast<int>(std::ceil(b.y + b.height + gy)));
        if (x2 - x1 < 2 || y2 - y1 < 2) {
            continue;
        }
        cuts.push_back(crops[m](cv::Rect(x1, y1, x2 - x1, y2 - y1)));
        owners.push_back(m);
    }
    if (cuts.empty()) {
        return scores;
    }
    const std::vector<std::vector<float>> probs = regionModel->predictNoPadding(cuts);
    for (size_t k = 0; k < owners.size() && k < probs.size(); ++k) {
        const std::vector<float>& p = probs[k];
        std::vector<int> byScore(p.size());
        for (size_t c = 0; c < p.size(); ++c) {
            byScore[c] = static_cast<int>(c);
        }
        // Highest first, NaN last, equal scores the lower class first.
        std::stable_sort(byScore.begin(), byScore.end(), [&](int a, int b) {
            return p[a] > p[b] || (!std::isnan(p[a]) && std::isnan(p[b]));
        });
        if (byScore.empty() || std::isnan(p[byScore[0]])) {
            continue;  // a failed run leaves the character model's read
        }
        const size_t m = owners[k];
        ObjBox& b = boxes[m][orders[m][0]];
        b.class_ = kFirstRegion + byScore[0];
        b.score = p[byScore[0]];
        scores[m] = b.score;
        if (m < ranked.size()) {
            std::vector<ClassScore>& r = ranked[m][orders[m][0]];
            const size_t keep = std::max<size_t>(1, r.size());
            r.clear();
            for (size_t c = 0; c < keep && c < byScore.size(); ++c) {
                r.push_back({kFirstRegion + byScore[c], p[byScore[c]]});
            }
        }
    }
    return scores;
}

void VehiclePlateDetector::detect(std::vector<cv::Mat>& img_datas,
                                  std::vector<std::vector<Plate>>& plates, bool only_one) {
    std::lock_guard<std::mutex> lock(call_mutex);
    // An image the plate model refuses ends the call after the reads of the images
    // before it, as when each image had a call of its own.
    size_t usable = 0;
    while (usable < img_datas.size() &&
           (img_datas[usable].empty() || img_datas[usable].type() == CV_8UC3)) {
        ++usable;
    }
    readImages(img_datas, usable, plates, only_one);
    if (usable < img_datas.size()) {
        std::vector<std::vector<ObjBox>> refused;
        plateModel->predictPadding({img_datas[usable]}, refused, 128);
    }
}

void VehiclePlateDetector::readImages(const std::vector<cv::Mat>& img_datas, size_t count,
                                      std::vector<std::vector<Plate>>& plates, bool only_one) {
    plates.clear();
    plates.resize(count);

    // Every image in one call: the model runs them in batches of its engine's batch and
    // skips empty ones, so the lists follow the non-empty images in order.
    std::vector<cv::Mat> images;
    std::vector<size_t> imageOwners;
    for (size_t i = 0; i < count; ++i) {
        if (!img_datas[i].empty()) {
            images.push_back(img_datas[i]);
            imageOwners.push_back(i);
        }
    }
    if (images.empty()) {
        return;
    }
    std::vector<std::vector<ObjBox>> plateBoxes;
    plateModel->predictPadding(images, plateBoxes, 128);

    // The plates to read, over all images, in image order and in each image in box order.
    struct Chosen {
        size_t image;  // index into images
        size_t box;    // index into plateBoxes[image]
        cv::Rect rect;
    };
    std::vector<Chosen> chosen;
    for (size_t n = 0; n < images.size() && n < plateBoxes.size(); ++n) {
        const cv::Mat& img = images[n];
        const std::vector<ObjBox>& boxes = plateBoxes[n];
        // Plates that leave no pixel inside the image are not candidates.
        std::vector<size_t> inImage;
        std::vector<cv::Rect> rects(boxes.size());
        for (size_t k = 0; k < boxes.size(); ++k) {
            rects[k] = crop_func(boxes[k], img.cols, img.rows);
            if (!rects[k].empty()) {
                inImage.push_back(k);
            }
        }
        if (only_one) {
            if (!inImage.empty()) {
                std::vector<float> scores;
                for (size_t k : inImage) {
                    scores.push_back(boxes[k].score);
                }
                const size_t k = inImage[getSortIndex(scores)[0]];
                chosen.push_back({n, k, rects[k]});
            }
        } else {
            for (size_t k : inImage) {
                chosen.push_back({n, k, rects[k]});
            }
        }
    }
    if (chosen.empty()) {
        return;
    }

    // All crops are views into the caller's images, read in one call as well.
    std::vector<cv::Mat> imgSegs;
    imgSegs.reserve(chosen.size());
    for (const Chosen& c : chosen) {
        imgSegs.push_back(images[c.image](c.rect));
    }
    std::vector<std::vector<ObjBox>> charBoxes;
    std::vector<std::vector<std::vector<ClassScore>>> ranked;
    if (options.candidates > 0 || options.correct) {
        charModel->predictPadding(imgSegs, charBoxes, 128, kCandidateClasses, ranked);
    } else {
        charModel->predictPadding(imgSegs, charBoxes, 128);
    }
    std::vector<std::vector<int>> orders;
    for (size_t m = 0; m < chosen.size(); ++m) {
        orders.push_back(m < charBoxes.size() ? readingOrder(charBoxes[m]) : std::vector<int>());
    }
    const std::vector<float> regionScores = regionModel
                                                ? rereadRegions(imgSegs, charBoxes, ranked, orders)
                                                : std::vector<float>(chosen.size(), -1.0f);

    for (size_t m = 0; m < chosen.size(); ++m) {
        const Chosen& c = chosen[m];
        const ObjBox& box = plateBoxes[c.image][c.box];
        Plate plate;
        plate.x = c.rect.x;
        plate.y = c.rect.y;
        plate.width = c.rect.width;
        plate.height = c.rect.height;
        plate.color = entryOrEmpty(colors, box.class_);
        plate.box = box;
        plate.score = box.score;
        if (m < charBoxes.size()) {
            readText(charBoxes[m], m < ranked.size() ? &ranked[m] : nullptr, orders[m], plate);
        }
        plate.regionScore = regionScores[m];
        plate.valid = isValidPlate(plate.text, plate.color) &&
                      plate.minCharScore >= options.minCharScore &&
                      (!options.checkLayout || m >= charBoxes.size() ||
                       plateLayout(charBoxes[m], orders[m], plate.text));
        plates[imageOwners[c.image]].push_back(std::move(plate));
    }
}

}  // namespace quarrow
