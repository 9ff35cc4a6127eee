/*
 * Holds a list of boxes and thins it out with a series of filters. Each rm filter rewinds the
 * shared cursor, walks the list with hasNext and next, and calls remove on the current box when it
 * fails the test. Filters work in place, so each one sees only what earlier ones left, and their
 * order can change the result. Load boxes with init, run the filters, then read the survivors with
 * getRect.
 */
#include <quarrow/util/algorithm_util.h>

#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include <quarrow/util/detail/box_math.h>

namespace quarrow {

using detail::intSum;

// A cursor of -1 means before the first box; otherwise it is the index of the box last returned by
// next.
RectSelector::RectSelector() : m_cursor(-1) {}

void RectSelector::init(std::vector<ObjBox> rects) {
    m_rects.clear();
    m_rects = std::move(rects);
    m_cursor = -1;
}

// Does no bounds check, so call hasNext first. The box is returned by value and outlives a
// following remove.
ObjBox RectSelector::next() {
    ++m_cursor;
    return m_rects[m_cursor];
}

bool RectSelector::hasNext() {
    // The + 1 is done before the cast, so the start value -1 becomes 0 rather than a huge unsigned
    // number.
    return m_rects.size() > static_cast<size_t>(m_cursor + 1);
}

// Needs a current box, so next must have been called.
void RectSelector::remove() {
    m_rects.erase(m_rects.begin() + m_cursor);
    // Stepping back makes the next call to next return the box that slid into the freed slot;
    // otherwise it would be skipped.
    --m_cursor;
}

// Expects rect to be the box at the cursor, as rmInside passes it. Edges may coincide, so of two
// identical boxes the earlier is removed and the later stays.
void RectSelector::remove_inside(ObjBox rect) {
    for (size_t k = 0; k < m_rects.size(); ++k) {
        // A box lies inside itself, so without this skip every box would be removed.
        if (static_cast<int>(k) == m_cursor) {
            continue;
        }
        const ObjBox& r = m_rects[k];
        if (rect.y >= r.y && intSum(rect.y, rect.height) <= intSum(r.y, r.height) &&
            rect.x >= r.x && intSum(rect.x, rect.width) <= intSum(r.x, r.width)) {
            remove();
            // Leave at once: the erase has shifted the list and the cursor no longer points at
            // rect.
            return;
        }
    }
}

void RectSelector::remove_overlop(ObjBox rect, float iouThres) {
    for (size_t k = 0; k < m_rects.size(); ++k) {
        if (static_cast<int>(k) == m_cursor) {
            continue;
        }
        // The current box is the one dropped, so of an overlapping pair the later survives. In a
        // chain where A overlaps B and B overlaps C, only C remains.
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
        // The limits themselves are rejected: with minW 20, a width of 20 goes and 21 passes.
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
        int centerY = intSum(rect.y, rect.height / 2);
        float oneMinus = 1 - ratio;
        // The size limit grows linearly from ratio at the top of the image to 1 at imgH. With
        // ratio 0.4, imgH 1000 and centerY 500 the factor is 0.7, so maxW 200 becomes about 140.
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
        int centerX = intSum(rect.x, rect.width / 2);
        int centerY = intSum(rect.y, rect.height / 2);
        // The two mask rows centerY - 1 and centerY, as a view.
        cv::Rect rectRoi(0, intSum(centerY, -1), mask.cols, 2);
        cv::Mat roiMask = mask(rectRoi);
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(roiMask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE,
                         cv::Point(0, 0));
        std::vector<cv::Rect> rectMulti;
        rectMulti.reserve(contours.size());
        for (const auto& contour : contours) {
            rectMulti.push_back(cv::boundingRect(contour));
        }
        // Orders the segments left to right, because their index selects the entry in roadNumsList
        // and findContours does not promise that order.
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
        // A box whose centre meets no segment, or whose segment has no list entry, is kept.
        if (index == -1 || static_cast<size_t>(index) >= roadNumsList.size()) {
            continue;
        }
        // A 600 pixel segment with entry 3 allows 200 pixels; carLeastWidth is the lower bound.
        // The same limit applies to width and height.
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
        // Removes boxes at least four times as long one way as the other: 40x10 and 10x40 go,
        // 39x10 stays.
        if (ratio >= thres || 1.0 / thres >= static_cast<double>(ratio)) {
            remove();
        }
    }
}

// Returns a copy, so changing the result does not affect the selector.
std::vector<ObjBox> RectSelector::getRect() {
    return m_rects;
}

}  // namespace quarrow
