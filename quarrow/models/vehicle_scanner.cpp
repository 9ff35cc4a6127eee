/*
 * Runs one detection engine over the images one at a time and returns, for each, its boxes with
 * class names filled in from a fixed table.
 */
#include <quarrow/models/vehicle_scanner.h>

#include <utility>

namespace quarrow {

VehicleScanner::VehicleScanner(const std::string& scanModelPath, float scoreThres, float iouThres)
    : partLabels{"truck", "bus", "car", "suv", "van", "nowindow", "iveco", "pickup", "wheel"} {
    scannerModel.reset(new DetectModel(scanModelPath, scoreThres, iouThres));
}

VehicleScanner::~VehicleScanner() = default;

int VehicleScanner::classCount() const {
    return scannerModel->classCount();
}

void VehicleScanner::detect(std::vector<cv::Mat>& img_datas,
                            std::vector<std::vector<ObjBox>>& parts) {
    std::lock_guard<std::mutex> lock(call_mutex);
    parts.clear();
    parts.reserve(img_datas.size());
    std::vector<std::vector<ObjBox>> outBoxes;
    for (const cv::Mat& img : img_datas) {
        outBoxes.clear();
        // Running each image alone means outBoxes[0] can only belong to this image, so a missing
        // list becomes an empty one and parts[i] still matches img_datas[i].
        scannerModel->predictPadding({img}, outBoxes, 128);
        // An empty image gets no list from the model.
        std::vector<ObjBox> list;
        if (!outBoxes.empty()) {
            list = std::move(outBoxes[0]);
        }
        for (ObjBox& box : list) {
            // Class 8 becomes "wheel"; class 9 fails the size test and keeps its label.
            if (box.class_ >= 0 && static_cast<size_t>(box.class_) < partLabels.size()) {
                box.label = partLabels[box.class_];
            }
        }
        parts.push_back(std::move(list));
    }
}

}  // namespace quarrow
