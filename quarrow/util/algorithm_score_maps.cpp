/*
 * Turns a row-major map of scores, one per downScale x downScale block of an image, into flags, a
 * painted image or boxes. The flag and image paths first check the scale and the map size, then
 * convert each score to an integer of at most 255 and compare it with a fixed limit. The box path
 * instead takes any non-zero cell, gathers neighbouring cells into groups and scales each group's
 * bounds back to pixels. A separate route gets boxes from the contours of a binary image.
 */
#include <quarrow/util/algorithm_util.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include <quarrow/util/detail/box_math.h>

namespace quarrow {

using detail::intProduct;

namespace {

// min(255, (int)(v * 255.0)) with the conversion defined everywhere: NaN gives 0 and values
// beyond the int range saturate.
int cellScore(double v) {
    double p = v * 255.0;
    // Written as a negated comparison so that NaN, which fails every ordering test, also enters
    // this branch and never reaches the cast.
    if (!(p > -2147483648.0)) {
        return p != p ? 0 : INT32_MIN;
    }
    if (p >= 255.0) {
        return 255;
    }
    return static_cast<int>(p);
}

// Must run before the callers divide by downScale.
void checkDownScale(int downScale, const char* what) {
    if (downScale <= 0) {
        throw std::invalid_argument(std::string(what) + ": downScale must be positive");
    }
}

// The score map must hold every cell that is read.
void checkScores(const std::vector<double>& scores, int64_t cells, const char* what) {
    // The sign test comes first because a negative count cast to unsigned would look huge and
    // throw.
    if (cells > 0 && static_cast<uint64_t>(cells) > scores.size()) {
        throw std::invalid_argument(std::string(what) + ": fewer scores than grid cells");
    }
}

}  // namespace

void genBinaryVectorfromScore(std::vector<int>& binaryScores, std::vector<double> scores, int imgW,
                              int imgH, int downScale) {
    checkDownScale(downScale, "genBinaryVectorfromScore");
    // Integer division drops partial blocks at the right and bottom: 650x480 at scale 16 gives 40
    // * 30 = 1200 cells. The product is formed in 64 bits.
    int64_t cells = static_cast<int64_t>(imgW / downScale) * (imgH / downScale);
    checkScores(scores, cells, "genBinaryVectorfromScore");
    binaryScores.clear();
    binaryScores.reserve(cells > 0 ? static_cast<size_t>(cells) : 0);
    for (int64_t i = 0; i < cells; ++i) {
        // The score is truncated before the comparison: 0.61 gives 155.55, hence 155 and flag 0,
        // while 0.62 gives 158 and flag 1.
        binaryScores.push_back(cellScore(scores[i]) > 155 ? 1 : 0);
    }
}

void genImgfromScore(cv::Mat& img, std::vector<double> scores, int imgW, int imgH, int downScale) {
    checkDownScale(downScale, "genImgfromScore");
    int gridW = imgW / downScale;
    int gridH = imgH / downScale;
    // Both sides are tested because two negative ones would multiply to a positive count, although
    // the loops below would read nothing.
    checkScores(scores, gridW > 0 && gridH > 0 ? static_cast<int64_t>(gridW) * gridH : 0,
                "genImgfromScore");
    // Clears the image first, so blocks scoring 100 or less end up black.
    img = img * 0;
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

// Returns the first group holding a cell that equals gridCoord or touches it, diagonals included,
// or -1 if none does. Cell (3,4) touches (4,5) but not (5,4).
int disInVector(GridCoord gridCoord, std::vector<std::vector<GridCoord>>& indicesAll) {
    for (size_t i = 0; i < indicesAll.size(); ++i) {
        for (const GridCoord& cell : indicesAll[i]) {
            // In 64 bits: the difference of two ints does not always fit one.
            if (std::llabs(static_cast<int64_t>(gridCoord.x) - cell.x) <= 1 &&
                std::llabs(static_cast<int64_t>(gridCoord.y) - cell.y) <= 1) {
                return static_cast<int>(i);
            }
        }
    }
    return -1;
}

// Both outputs are appended to, not cleared: groups already in indicesAll can take in new cells,
// and each of them gets a box again.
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
        // With gridW 5, position 7 becomes column 2, row 1.
        gridCoord.x = static_cast<int>(i % gridW);
        gridCoord.y = static_cast<int>(i / gridW);
        gridCoord.i = static_cast<int>(i);
        int index = disInVector(gridCoord, *indicesAll);
        // A cell joins only the first group it touches; groups already formed are not merged, so
        // the scan order affects the result.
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
        r.x = intProduct(minX, downScale);
        r.y = intProduct(minY, downScale);
        // The bounds are inclusive cells, hence the + 1: columns 2 to 4 at scale 8 give x 16 and
        // width 24.
        r.width = intProduct(maxX - minX + 1, downScale);
        r.height = intProduct(maxY - minY + 1, downScale);
        rects->push_back(r);
    }
}

std::vector<ObjBox> genBoxesFromBinary(cv::Mat& binary) {
    std::vector<std::vector<cv::Point>> contours;
    // Only outer contours are taken, so holes and blobs nested inside them get no box of their
    // own.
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

}  // namespace quarrow
