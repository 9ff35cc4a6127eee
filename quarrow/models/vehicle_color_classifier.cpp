/*
 * Runs the engine on one crop at a time and turns each score row into a labelled record, with the
 * class index as the position in the label table.
 */
#include <quarrow/models/vehicle_color_classifier.h>

#include <quarrow/models/class_model.h>
#include <quarrow/models/detail/class_winner.h>

namespace quarrow {

VehicleColorClassifier::VehicleColorClassifier(const std::string& vehicleColorModelPath)
    : colors_{"black", "blue", "grey", "other", "red", "white", "yellow"} {
    vehicleColorModel = new ClassModel(vehicleColorModelPath, false, "");
}

// Copying is deleted, so the model has one owner and is deleted once.
VehicleColorClassifier::~VehicleColorClassifier() {
    if (vehicleColorModel != nullptr) {
        delete vehicleColorModel;
    }
}

int VehicleColorClassifier::classCount() const {
    return vehicleColorModel->classCount();
}

void VehicleColorClassifier::classify(std::vector<cv::Mat>& img_datas,
                                      std::vector<ObjCls>& colors) {
    // Taken before colors is cleared, so calls sharing an output vector through one instance do
    // not mix their records.
    std::lock_guard<std::mutex> lock(callMutex_);
    colors.clear();
    for (const cv::Mat& img : img_datas) {
        colors.push_back(pickWinner(vehicleColorModel->predictNoPadding({img})[0], colors_,
                                    "colors_.size() > id_max"));
    }
}

}  // namespace quarrow
