#include <quarrow/models/vehicle_plate_detector.h>

#include <algorithm>
#include <cstdint>
#include <utility>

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
      colors{"blue", "green", "yellow", "white"} {
    // The plate model is built (and loads its engine) first; if the character model
    // fails, the member destructor releases the plate model.
    plateModel.reset(new DetectModel(plateModelPath, plateScoreThres, plateIouThres));
    charModel.reset(new DetectModel(charModelPath, charScoreThres, charIouThres));
}

VehiclePlateDetector::~VehiclePlateDetector() {
    plateModel.reset();
    charModel.reset();
}

int VehiclePlateDetector::plateClassCount() const {
    return plateModel->classCount();
}

int VehiclePlateDetector::charClassCount() const {
    return charModel->classCount();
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

void VehiclePlateDetector::detect(std::vector<cv::Mat>& img_datas,
                                  std::vector<std::vector<Plate>>& plates, bool only_one) {
    std::lock_guard<std::mutex> lock(call_mutex);
    plates.clear();
    plates.reserve(img_datas.size());
    std::vector<std::vector<ObjBox>> plateBoxes;
    std::vector<std::vector<ObjBox>> charBoxes;
    for (const cv::Mat& img : img_datas) {
        std::vector<Plate> list;
        plateBoxes.clear();
        plateModel->predictPadding({img}, plateBoxes, 128);
        if (plateBoxes.empty() || plateBoxes[0].empty()) {
            plates.push_back(std::move(list));
            continue;
        }
        const std::vector<ObjBox>& boxes = plateBoxes[0];

        // Plates that leave no pixel inside the image are not candidates.
        std::vector<size_t> inImage;
        std::vector<cv::Rect> rects(boxes.size());
        for (size_t k = 0; k < boxes.size(); ++k) {
            rects[k] = crop_func(boxes[k], img.cols, img.rows);
            if (!rects[k].empty()) {
                inImage.push_back(k);
            }
        }
        std::vector<size_t> chosen;
        if (only_one) {
            if (!inImage.empty()) {
                std::vector<float> scores;
                for (size_t k : inImage) {
                    scores.push_back(boxes[k].score);
                }
                chosen.push_back(inImage[getSortIndex(scores)[0]]);
            }
        } else {
            chosen = std::move(inImage);
        }

        // All crops are views into the caller's image, cut before the character stage.
        std::vector<cv::Mat> imgSegs;
        for (size_t k : chosen) {
            imgSegs.push_back(img(rects[k]));
        }
        for (size_t m = 0; m < imgSegs.size(); ++m) {
            const size_t the_box_index = chosen[m];
            charBoxes.clear();
            charModel->predictPadding({imgSegs[m]}, charBoxes, 128);

            std::string plate_text;
            if (!charBoxes.empty()) {
                const std::vector<ObjBox>& charList = charBoxes[0];
                // Descending order of -x is left to right.
                std::vector<float> Xs;
                Xs.reserve(charList.size());
                for (const ObjBox& c : charList) {
                    Xs.push_back(-static_cast<float>(c.x));
                }
                for (int idx : getSortIndex(Xs)) {
                    plate_text += entryOrEmpty(chars, charList[idx].class_);
                }
            }
            const cv::Rect& rect = rects[the_box_index];
            Plate plate;
            plate.x = rect.x;
            plate.y = rect.y;
            plate.width = rect.width;
            plate.height = rect.height;
            plate.color = entryOrEmpty(colors, boxes[the_box_index].class_);
            plate.text = std::move(plate_text);
            list.push_back(std::move(plate));
        }
        plates.push_back(std::move(list));
    }
}

}  // namespace quarrow
