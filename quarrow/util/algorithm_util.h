#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <quarrow/export.h>

namespace quarrow {

// Numeric fields of the records start at 0 so that a record the library leaves partly
// written is never read uninitialised.

// One cell of a grid score map; i is the row-major index y * gridW + x.
struct GridCoord {
    int x = 0;
    int y = 0;
    int i = 0;
};

// A rectangle result in pixels of the image it refers to. It covers the half-open
// ranges [x, x + width) and [y, y + height) and is never clipped to the image.
struct ObjBox {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    float score = 0.0f;
    int class_ = 0;
    std::string label;
    std::vector<GridCoord> gridCoords;
};

// A classification result: the winning class, its label and its normalised score.
struct ObjCls {
    int class_ = 0;
    std::string label;
    float score = 0.0f;
};

// ---- Box geometry ------------------------------------------------------------------------
// All overlap arithmetic is single precision on the int fields converted to float; areas are
// the int products width * height.

// Signed length of the overlap of [x1, x1 + w1) and [x2, x2 + w2): negative when disjoint,
// 0 when touching.
QUARROW_EXPORT float overlap(float x1, float w1, float x2, float w2);
// Area of the intersection; 0 when the boxes are disjoint on either axis.
QUARROW_EXPORT float boxIntersection(const ObjBox& a, const ObjBox& b);
// Sum of the two int areas minus the intersection.
QUARROW_EXPORT float boxUnion(const ObjBox& a, const ObjBox& b);
// Intersection over union (NaN for two boxes of zero area).
QUARROW_EXPORT float rectIou(const ObjBox& a, const ObjBox& b);
// Intersection over the smaller area: the larger of inner / area(a) and inner / area(b).
QUARROW_EXPORT float rectIouDivOne(const ObjBox& a, const ObjBox& b);
// Jaccard index of the two boxes' grid-cell lists, cells compared by their index i.
QUARROW_EXPORT float rectIouRegion(const ObjBox& a, const ObjBox& b);
// Writes x, y, width and height of b from two corners; no +1, no clamping, no reordering.
QUARROW_EXPORT void xyxy2objBox(int x1, int y1, int x2, int y2, ObjBox& b);

// ---- Ordering and suppression ------------------------------------------------------------
// The orders below are those of a plain exchange sort (for i < j: swap when j beats i), ties
// included; they are not stable in general.

// Sorts scores in place into descending order and returns the original position of each
// sorted value.
QUARROW_EXPORT std::vector<int> getSortIndex(std::vector<float>& scores);
// Greedy suppression over all boxes regardless of class: boxes are visited in the order of
// getSortIndex(scores) and a kept box suppresses every later box with IoU > overlapThreshold.
// outBoxes is replaced with copies of the kept boxes; scores is left sorted descending.
// Throws std::invalid_argument when boxes holds fewer entries than scores. Returns 1.
QUARROW_EXPORT int nonMaximumSuppression(std::vector<ObjBox>& boxes, std::vector<float>& scores,
                                         float overlapThreshold, std::vector<ObjBox>& outBoxes);
// Ascending exchange sort of scores, carrying coordXs and coordYs along. Throws
// std::invalid_argument when either carried vector is shorter than scores.
QUARROW_EXPORT void sort(std::vector<float>& scores, std::vector<float>& coordXs,
                         std::vector<float>& coordYs);
// Ascending exchange sort.
QUARROW_EXPORT void sort(std::vector<double>& scores);

// ---- Feature distances -------------------------------------------------------------------

// Euclidean distance of the two vectors scaled to unit length, over the length of f1 (extra
// entries of f2 are ignored). NaN when either vector is all zero. Throws
// std::invalid_argument when f2 is shorter than f1.
QUARROW_EXPORT double calVectorDistance(std::vector<float> f1, std::vector<float> f2);
// calVectorDistance of corresponding entries, one result per entry of fs1. Throws
// std::invalid_argument when fs2 has fewer entries than fs1 (or an entry is shorter).
QUARROW_EXPORT std::vector<double> calVectorDistances(std::vector<std::vector<float>> fs1,
                                                      std::vector<std::vector<float>> fs2);

// ---- Rectangle selector ------------------------------------------------------------------

// Holds one list of rectangles and removes, in place and in list order, those failing a
// filter. Each filter makes one pass; a removal takes effect at once for later rectangles.
class QUARROW_EXPORT RectSelector {
  public:
    RectSelector();

    // Replaces the list with a copy of rects.
    void init(std::vector<ObjBox> rects);
    // Removes every rectangle lying inside (edges inclusive) another one of the list.
    void rmInside();
    // Removes every rectangle whose IoU with another one of the list is > iouThres; of an
    // overlapping pair the earlier is removed.
    void rmOverlop(float iouThres);
    // Removes rectangles with width <= minW or height <= minH.
    void rmLittle(int minW, int minH);
    // Removes rectangles with width >= maxW or height >= maxH.
    void rmBig(int maxW, int maxH);
    // Like rmBig with limits scaled from ratio * max at row 0 up to max at row imgH, by the
    // row of the rectangle's centre.
    void rmBigRatio(int maxW, int maxH, int imgH, float ratio);
    // Removes rectangles wider or taller than one lane of the road segment under their
    // centre, never less than carLeastWidth. mask: 8-bit single-channel road mask (non-zero
    // is road) in the rectangles' coordinates; roadNumsList[k]: lane count of the k-th road
    // segment from the left on the centre row. Both are only read.
    void rmBigWithRoadMask(cv::Mat& mask, std::vector<float>& roadNumsList, float carLeastWidth);
    // Removes rectangles with width / height >= 4 or <= 0.25.
    void rmRatio();
    // A copy of the current list.
    std::vector<ObjBox> getRect();

  private:
    ObjBox next();
    bool hasNext();
    void remove();
    void remove_inside(ObjBox rect);
    void remove_overlop(ObjBox rect, float iouThres);

    std::vector<ObjBox> m_rects;
    int m_cursor;
};

// ---- Score maps to boxes -----------------------------------------------------------------
// A grid of gridW = imgW / downScale by gridH = imgH / downScale cells covers the image; a
// score map holds one value per cell, row by row. A cell score is min(255, (int)(v * 255.0)).
// Rectangles built here have score 0, class_ 0, an empty label and empty gridCoords.

// Replaces binaryScores with one entry per cell: 1 where the cell score is > 155, else 0.
// Throws std::invalid_argument when downScale <= 0 or scores is shorter than the grid.
QUARROW_EXPORT void genBinaryVectorfromScore(std::vector<int>& binaryScores,
                                             std::vector<double> scores, int imgW, int imgH,
                                             int downScale);
// Sets img to 0 (size and type kept) and paints each cell whose score is > 100 with that
// score. img must cover the grid, or OpenCV raises its error. Throws std::invalid_argument
// when downScale <= 0 or scores is shorter than the grid.
QUARROW_EXPORT void genImgfromScore(cv::Mat& img, std::vector<double> scores, int imgW, int imgH,
                                    int downScale);
// Groups the non-zero cells of dis (8-neighbourhood, joining the first adjacent group, never
// merging groups) into *indicesAll and appends one bounding rectangle per group of
// *indicesAll (including groups present on entry) to *rects. Throws std::invalid_argument
// when gridW <= 0 or a pointer is null.
QUARROW_EXPORT void genBoxesFromVector(std::vector<double>& dis, int gridW, int downScale,
                                       std::vector<ObjBox>* rects,
                                       std::vector<std::vector<GridCoord>>* indicesAll);
// Index of the first group holding a cell within one column and one row of gridCoord, or -1.
QUARROW_EXPORT int disInVector(GridCoord gridCoord,
                               std::vector<std::vector<GridCoord>>& indicesAll);
// Bounding rectangles of the outer contours of an 8-bit single-channel binary image.
QUARROW_EXPORT std::vector<ObjBox> genBoxesFromBinary(cv::Mat& binary);

// ---- Image difference, interest mask and background comparison ---------------------------

// Change mask of two images of the same size: grey difference > 5, opened with a 5x5 and
// closed with a 7x7 rectangle. 255 where changed, 0 elsewhere.
QUARROW_EXPORT cv::Mat diffImgs(cv::Mat bgImg, cv::Mat frontImg);
// Copies of the rectangles more than half of whose area is non-zero in interestedMask, in
// input order. Every rectangle must lie inside the single-channel mask, or OpenCV raises its
// error.
QUARROW_EXPORT std::vector<ObjBox> selectRectByInterestMask(std::vector<ObjBox>& rects,
                                                            cv::Mat interestedMask);
// Finds the first background rectangle of best IoU with rectCurr; when that IoU is > 0.25,
// copies it into rect, erases it from rects and returns true. Otherwise changes nothing.
QUARROW_EXPORT bool compareAlarmRectToBg(ObjBox rectCurr, std::vector<ObjBox>& rects, ObjBox& rect);
// A copy of img with the boxes drawn (thickness 1, 8-connected); img is not drawn on.
QUARROW_EXPORT cv::Mat drawRectangle(cv::Mat img, std::vector<ObjBox>& boxes, cv::Scalar color);

}  // namespace quarrow
