/*
 * Runs the detection model on one image at a time under a lock, then fills in each box's label
 * from its class index. One list is appended per image, even when the model returns none, so
 * positions in the output match the input.
 */
#include <quarrow/models/vehicle_detector.h>

#include <utility>

namespace quarrow {

VehicleDetector::VehicleDetector(const std::string& vehicleModelPath, float vehicleScoreThres,
                                 float vehicleIouThres)
    : vehicle_labels{"car", "bus", "truck"} {
    vehicleModel.reset(new DetectModel(vehicleModelPath, vehicleScoreThres, vehicleIouThres));
}

VehicleDetector::~VehicleDetector() = default;

int VehicleDetector::classCount() const {
    return vehicleModel->classCount();
}

void VehicleDetector::detect(std::vector<cv::Mat>& img_datas,
                             std::vector<std::vector<ObjBox>>& vehicles) {
    std::lock_guard<std::mutex> lock(call_mutex);
    vehicles.clear();
    vehicles.reserve(img_datas.size());
    std::vector<std::vector<ObjBox>> outBoxes;
    for (const cv::Mat& img : img_datas) {
        // Without this, an image that gets no list could take over the boxes of the one before it.
        outBoxes.clear();
        vehicleModel->predictPadding({img}, outBoxes, 128);
        // An empty image gets no list from the model.
        std::vector<ObjBox> vehicle_list;
        if (!outBoxes.empty()) {
            vehicle_list = std::move(outBoxes[0]);
        }
        for (ObjBox& box : vehicle_list) {
            // Class 1 becomes "bus"; class 3 is past the table and its label is left alone.
            if (box.class_ >= 0 && static_cast<size_t>(box.class_) < vehicle_labels.size()) {
                box.label = vehicle_labels[box.class_];
            }
        }
        vehicles.push_back(std::move(vehicle_list));
    }
}

}  // namespace quarrow
