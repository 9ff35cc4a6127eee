#include <quarrow/util/algorithm_util.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <opencv2/imgproc.hpp>

namespace quarrow {

namespace {

// The 32-bit product width * height. Computed in 64 bits and narrowed so that an overflowing
// product wraps as the hardware multiply does instead of being undefined.
int intArea(const ObjBox& r) {
    return static_cast<int>(static_cast<uint32_t>(static_cast<int64_t>(r.width) * r.height));
}

int intSum(int a, int b) {
    return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

// ---- Box geometry ------------------------------------------------------------------------

float overlap(float x1, float w1, float x2, float w2) {
    float left = x1 > x2 ? x1 : x2;
    float r1 = x1 + w1;
    float r2 = x2 + w2;
    float right = r1 < r2 ? r1 : r2;
    return right - left;
}

float boxIntersection(const ObjBox& a, const ObjBox& b) {
    float w = overlap(static_cast<float>(a.x), static_cast<float>(a.width), static_cast<float>(b.x),
                      static_cast<float>(b.width));
    float h = overlap(static_cast<float>(a.y), static_cast<float>(a.height),
                      static_cast<float>(b.y), static_cast<float>(b.height));
    if (w < 0 || h < 0) {
        return 0;
    }
    return w * h;
}

float boxUnion(const ObjBox& a, const ObjBox& b) {
    float i = boxIntersection(a, b);
    return static_cast<float>(intSum(intArea(a), intArea(b))) - i;
}

float rectIou(const ObjBox& a, const ObjBox& b) {
    return boxIntersection(a, b) / boxUnion(a, b);
}

float rectIouDivOne(const ObjBox& a, const ObjBox& b) {
    float inner = boxIntersection(a, b);
    float ratioA = inner / static_cast<float>(intArea(a));
    float ratioB = inner / static_cast<float>(intArea(b));
    return ratioA < ratioB ? ratioB : ratioA;
}

float rectIouRegion(const ObjBox& a, const ObjBox& b) {
    size_t inner = 0;
    for (const GridCoord& ca : a.gridCoords) {
        for (const GridCoord& cb : b.gridCoords) {
            if (ca.i == cb.i) {
                ++inner;
                break;
            }
        }
    }
    size_t denom = a.gridCoords.size() + b.gridCoords.size() - inner;
    return static_cast<float>(static_cast<double>(inner) / static_cast<double>(denom));
}

void xyxy2objBox(int x1, int y1, int x2, int y2, ObjBox& b) {
    b.x = x1;
    b.width = static_cast<int>(static_cast<uint32_t>(x2) - static_cast<uint32_t>(x1));
    b.y = y1;
    b.height = static_cast<int>(static_cast<uint32_t>(y2) - static_cast<uint32_t>(y1));
}

// ---- Ordering and suppression ------------------------------------------------------------

std::vector<int> getSortIndex(std::vector<float>& scores) {
    size_t n = scores.size();
    std::vector<int> indices(n);
    for (size_t i = 0; i < n; ++i) {
        indices[i] = static_cast<int>(i);
    }
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            if (scores[j] > scores[i]) {
                std::swap(indices[i], indices[j]);
                std::swap(scores[i], scores[j]);
            }
        }
    }
    return indices;
}

int nonMaximumSuppression(std::vector<ObjBox>& boxes, std::vector<float>& scores,
                          float overlapThreshold, std::vector<ObjBox>& outBoxes) {
    if (boxes.size() < scores.size()) {
        throw std::invalid_argument("nonMaximumSuppression: fewer boxes than scores");
    }
    outBoxes.clear();
    std::vector<int> indices = getSortIndex(scores);
    int numBoxes = static_cast<int>(scores.size());
    std::vector<bool> isSuppressed(numBoxes, false);
    for (int i = 0; i < numBoxes; ++i) {
        if (isSuppressed[indices[i]]) {
            continue;
        }
        outBoxes.push_back(boxes[indices[i]]);
        for (int j = i + 1; j < numBoxes; ++j) {
            if (!isSuppressed[indices[j]] &&
                rectIou(boxes[indices[i]], boxes[indices[j]]) > overlapThreshold) {
                isSuppressed[indices[j]] = true;
            }
        }
    }
    return 1;
}

void sort(std::vector<float>& scores, std::vector<float>& coordXs, std::vector<float>& coordYs) {
    size_t n = scores.size();
    if (coordXs.size() < n || coordYs.size() < n) {
        throw std::invalid_argument("sort: coordinate vectors shorter than scores");
    }
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            if (scores[i] > scores[j]) {
                std::swap(scores[i], scores[j]);
                std::swap(coordXs[i], coordXs[j]);
                std::swap(coordYs[i], coordYs[j]);
            }
        }
    }
}

void sort(std::vector<double>& scores) {
    size_t n = scores.size();
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            if (scores[i] > scores[j]) {
                std::swap(scores[i], scores[j]);
            }
        }
    }
}

// ---- Feature distances -------------------------------------------------------------------

double calVectorDistance(std::vector<float> f1, std::vector<float> f2) {
    if (f2.size() < f1.size()) {
        throw std::invalid_argument("calVectorDistance: second vector shorter than the first");
    }
    size_t n = f1.size();
    double eDisTmp1 = 0;
    double eDisTmp2 = 0;
    for (size_t i = 0; i < n; ++i) {
        // Squares in single precision, sums in double.
        float sq1 = f1[i] * f1[i];
        float sq2 = f2[i] * f2[i];
        eDisTmp1 += sq1;
        eDisTmp2 += sq2;
    }
    double eDis1 = std::sqrt(eDisTmp1);
    double eDis2 = std::sqrt(eDisTmp2);
    double dDisTmp = 0;
    for (size_t i = 0; i < n; ++i) {
        double d = static_cast<double>(f1[i]) / eDis1 - static_cast<double>(f2[i]) / eDis2;
        dDisTmp += d * d;
    }
    return std::sqrt(dDisTmp);
}

std::vector<double> calVectorDistances(std::vector<std::vector<float>> fs1,
                                       std::vector<std::vector<float>> fs2) {
    if (fs2.size() < fs1.size()) {
        throw std::invalid_argument("calVectorDistances: second list shorter than the first");
    }
    std::vector<double> distants;
    distants.reserve(fs1.size());
    for (size_t i = 0; i < fs1.size(); ++i) {
        distants.push_back(calVectorDistance(fs1[i], fs2[i]));
    }
    return distants;
}

// ---- Rectangle selector ------------------------------------------------------------------

RectSelector::RectSelector() : m_cursor(-1) {}

void RectSelector::init(std::vector<ObjBox> rects) {
    m_rects.clear();
    m_rects = std::move(rects);
    m_cursor = -1;
}

ObjBox RectSelector::next() {
    ++m_cursor;
    return m_rects[m_cursor];
}

bool RectSelector::hasNext() {
    return m_rects.size() > static_cast<size_t>(m_cursor + 1);
}

void RectSelector::remove() {
    m_rects.erase(m_rects.begin() + m_cursor);
    --m_cursor;
}

void RectSelector::remove_inside(ObjBox rect) {
    for (size_t k = 0; k < m_rects.size(); ++k) {
        if (static_cast<int>(k) == m_cursor) {
            continue;
        }
        const ObjBox& r = m_rects[k];
        if (rect.y >= r.y && rect.y + rect.height <= r.y + r.height && rect.x >= r.x &&
            rect.x + rect.width <= r.x + r.width) {
            remove();
            return;
        }
    }
}

void RectSelector::remove_overlop(ObjBox rect, float iouThres) {
    for (size_t k = 0; k < m_rects.size(); ++k) {
        if (static_cast<int>(k) == m_cursor) {
            continue;
        }
        if (rectIou(m_rects[k], rect) > iouThres) {
            remove();
            return;
        }
    }
}

void RectSelector::rmInside() {
    m_cursor = -1;
    while (hasNext()) {
        remove_inside(next());
    }
}

void RectSelector::rmOverlop(float iouThres) {
    m_cursor = -1;
    while (hasNext()) {
        remove_overlop(next(), iouThres);
    }
}

void RectSelector::rmLittle(int minW, int minH) {
    m_cursor = -1;
    while (hasNext()) {
        ObjBox rect = next();
        if (rect.width <= minW || rect.height <= minH) {
            remove();
        }
    }
}

void RectSelector::rmBig(int maxW, int maxH) {
    m_cursor = -1;
    while (hasNext()) {
        ObjBox rect = next();
        if (rect.width >= maxW || rect.height >= maxH) {
            remove();
        }
    }
}

void RectSelector::rmBigRatio(int maxW, int maxH, int imgH, float ratio) {
    m_cursor = -1;
    while (hasNext()) {
        ObjBox rect = next();
        int centerY = rect.y + rect.height / 2;
        float oneMinus = 1 - ratio;
        float currRatio = static_cast<float>(
            ratio + oneMinus * (static_cast<double>(centerY) / static_cast<double>(imgH)));
        if (static_cast<float>(rect.width) >= static_cast<float>(maxW) * currRatio ||
            static_cast<float>(rect.height) >= static_cast<float>(maxH) * currRatio) {
            remove();
        }
    }
}

void RectSelector::rmBigWithRoadMask(cv::Mat& mask, std::vector<float>& roadNumsList,
                                     float carLeastWidth) {
    m_cursor = -1;
    while (hasNext()) {
        ObjBox rect = next();
        int centerX = rect.x + rect.width / 2;
        int centerY = rect.y + rect.height / 2;
        // The two mask rows centerY - 1 and centerY, as a view.
        cv::Rect rectRoi(0, centerY - 1, mask.cols, 2);
        cv::Mat roiMask = mask(rectRoi);
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(roiMask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE,
                         cv::Point(0, 0));
        std::vector<cv::Rect> rectMulti;
        rectMulti.reserve(contours.size());
        for (const auto& contour : contours) {
            rectMulti.push_back(cv::boundingRect(contour));
        }
        for (size_t i = 0; i < rectMulti.size(); ++i) {
            for (size_t j = i + 1; j < rectMulti.size(); ++j) {
                if (rectMulti[i].x > rectMulti[j].x) {
                    std::swap(rectMulti[i], rectMulti[j]);
                }
            }
        }
        int index = -1;
        int roadWidth = -1;
        for (size_t k = 0; k < rectMulti.size(); ++k) {
            const cv::Rect& rectSingle = rectMulti[k];
            // The last segment containing the centre column wins.
            if (rectSingle.x <= centerX && centerX <= rectSingle.x + rectSingle.width) {
                index = static_cast<int>(k);
                roadWidth = rectSingle.width;
            }
        }
        if (index == -1 || static_cast<size_t>(index) >= roadNumsList.size()) {
            continue;
        }
        float carWidth = static_cast<float>(roadWidth) / roadNumsList[index];
        if (carWidth < carLeastWidth) {
            carWidth = carLeastWidth;
        }
        if (static_cast<float>(rect.width) > carWidth ||
            static_cast<float>(rect.height) > carWidth) {
            remove();
        }
    }
}

void RectSelector::rmRatio() {
    m_cursor = -1;
    while (hasNext()) {
        ObjBox rect = next();
        float ratio =
            static_cast<float>(static_cast<double>(rect.width) / static_cast<double>(rect.height));
        float thres = 4.0f;
        if (ratio >= thres || 1.0 / thres >= static_cast<double>(ratio)) {
            remove();
        }
    }
}

std::vector<ObjBox> RectSelector::getRect() {
    return m_rects;
}

// ---- Score maps to boxes -----------------------------------------------------------------

namespace {

// min(255, (int)(v * 255.0)) with the conversion defined everywhere: NaN gives 0 and values
// beyond the int range saturate.
int cellScore(double v) {
    double p = v * 255.0;
    if (!(p > -2147483648.0)) {
        return p != p ? 0 : INT32_MIN;
    }
    if (p >= 255.0) {
        return 255;
    }
    return static_cast<int>(p);
}

// Number of grid cells, checked against the score map before it is indexed.
size_t checkedGridCells(const std::vector<double>& scores, int imgW, int imgH, int downScale,
                        const char* what) {
    if (downScale <= 0) {
        throw std::invalid_argument(std::string(what) + ": downScale must be positive");
    }
    int64_t cells = static_cast<int64_t>(imgW / downScale) * (imgH / downScale);
    if (cells < 0) {
        cells = 0;
    }
    if (static_cast<uint64_t>(cells) > scores.size()) {
        throw std::invalid_argument(std::string(what) + ": fewer scores than grid cells");
    }
    return static_cast<size_t>(cells);
}

}  // namespace

void genBinaryVectorfromScore(std::vector<int>& binaryScores, std::vector<double> scores, int imgW,
                              int imgH, int downScale) {
    size_t cells = checkedGridCells(scores, imgW, imgH, downScale, "genBinaryVectorfromScore");
    binaryScores.clear();
    binaryScores.reserve(cells);
    for (size_t i = 0; i < cells; ++i) {
        binaryScores.push_back(cellScore(scores[i]) > 155 ? 1 : 0);
    }
}

void genImgfromScore(cv::Mat& img, std::vector<double> scores, int imgW, int imgH, int downScale) {
    checkedGridCells(scores, imgW, imgH, downScale, "genImgfromScore");
    img = img * 0;
    int gridW = imgW / downScale;
    int gridH = imgH / downScale;
    for (int i = 0; i < gridH; ++i) {
        for (int j = 0; j < gridW; ++j) {
            int score = cellScore(scores[static_cast<size_t>(i) * gridW + j]);
            if (score > 100) {
                cv::Rect roi_rect(j * downScale, i * downScale, downScale, downScale);
                img(roi_rect).setTo(score);
            }
        }
    }
}

int disInVector(GridCoord gridCoord, std::vector<std::vector<GridCoord>>& indicesAll) {
    for (size_t i = 0; i < indicesAll.size(); ++i) {
        for (const GridCoord& cell : indicesAll[i]) {
            if (std::abs(gridCoord.x - cell.x) <= 1 && std::abs(gridCoord.y - cell.y) <= 1) {
                return static_cast<int>(i);
            }
        }
    }
    return -1;
}

void genBoxesFromVector(std::vector<double>& dis, int gridW, int downScale,
                        std::vector<ObjBox>* rects,
                        std::vector<std::vector<GridCoord>>* indicesAll) {
    if (gridW <= 0) {
        throw std::invalid_argument("genBoxesFromVector: gridW must be positive");
    }
    if (rects == nullptr || indicesAll == nullptr) {
        throw std::invalid_argument("genBoxesFromVector: null output vector");
    }
    for (size_t i = 0; i < dis.size(); ++i) {
        if (dis[i] == 0.0) {
            continue;
        }
        GridCoord gridCoord;
        gridCoord.x = static_cast<int>(i % gridW);
        gridCoord.y = static_cast<int>(i / gridW);
        gridCoord.i = static_cast<int>(i);
        int index = disInVector(gridCoord, *indicesAll);
        if (index >= 0) {
            (*indicesAll)[index].push_back(gridCoord);
        } else {
            indicesAll->push_back(std::vector<GridCoord>{gridCoord});
        }
    }
    for (const std::vector<GridCoord>& group : *indicesAll) {
        int minX = 9999;
        int minY = 9999;
        int maxX = -1;
        int maxY = -1;
        for (const GridCoord& cell : group) {
            if (minX > cell.x) {
                minX = cell.x;
            }
            if (minY > cell.y) {
                minY = cell.y;
            }
            if (maxX < cell.x) {
                maxX = cell.x;
            }
            if (maxY < cell.y) {
                maxY = cell.y;
            }
        }
        ObjBox r;
        r.x = minX * downScale;
        r.y = minY * downScale;
        r.width = (maxX - minX + 1) * downScale;
        r.height = (maxY - minY + 1) * downScale;
        rects->push_back(r);
    }
}

std::vector<ObjBox> genBoxesFromBinary(cv::Mat& binary) {
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(binary, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE, cv::Point(0, 0));
    std::vector<ObjBox> boxes;
    boxes.reserve(contours.size());
    for (const auto& contour : contours) {
        cv::Rect rect = cv::boundingRect(contour);
        ObjBox r;
        r.x = rect.x;
        r.y = rect.y;
        r.width = rect.width;
        r.height = rect.height;
        boxes.push_back(r);
    }
    return boxes;
}

// ---- Image difference, interest mask and background comparison ---------------------------

cv::Mat diffImgs(cv::Mat bgImg, cv::Mat frontImg) {
    cv::Mat bgGray;
    cv::Mat frontGray;
    if (bgImg.channels() == 3) {
        cv::cvtColor(bgImg, bgGray, cv::COLOR_BGR2GRAY);
    } else {
        bgGray = bgImg.clone();
    }
    if (frontImg.channels() == 3) {
        cv::cvtColor(frontImg, frontGray, cv::COLOR_BGR2GRAY);
    } else {
        frontGray = frontImg.clone();
    }
    cv::Mat diff;
    cv::absdiff(bgGray, frontGray, diff);
    cv::Mat binary;
    cv::threshold(diff, binary, 5.0, 255.0, cv::THRESH_BINARY);
    cv::Mat kernel5 = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5), cv::Point(-1, -1));
    cv::Mat kernel7 = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(7, 7), cv::Point(-1, -1));
    cv::morphologyEx(binary, binary, cv::MORPH_OPEN, kernel5);
    cv::morphologyEx(binary, binary, cv::MORPH_CLOSE, kernel7);
    return binary;
}

std::vector<ObjBox> selectRectByInterestMask(std::vector<ObjBox>& rects, cv::Mat interestedMask) {
    std::vector<ObjBox> interestedRects;
    for (const ObjBox& box : rects) {
        cv::Mat imgSeg = interestedMask(cv::Rect(box.x, box.y, box.width, box.height));
        int noZeroCount = cv::countNonZero(imgSeg);
        float ratio = static_cast<float>(static_cast<double>(noZeroCount) /
                                         static_cast<double>(intArea(box)));
        if (ratio > 0.5) {
            interestedRects.push_back(box);
        }
    }
    return interestedRects;
}

bool compareAlarmRectToBg(ObjBox rectCurr, std::vector<ObjBox>& rects, ObjBox& rect) {
    float iouMax = 0.0f;
    int index = -1;
    for (size_t i = 0; i < rects.size(); ++i) {
        float iou = rectIou(rectCurr, rects[i]);
        if (iou > iouMax) {
            iouMax = iou;
            index = static_cast<int>(i);
        }
    }
    if (iouMax > 0.25) {
        rect = rects[index];
        rects.erase(rects.begin() + index);
        return true;
    }
    return false;
}

cv::Mat drawRectangle(cv::Mat img, std::vector<ObjBox>& boxes, cv::Scalar color) {
    cv::Mat imgDraw = img.clone();
    for (const ObjBox& box : boxes) {
        cv::rectangle(imgDraw, cv::Rect(box.x, box.y, box.width, box.height), color, 1, cv::LINE_8,
                      0);
    }
    return imgDraw;
}

}  // namespace quarrow
