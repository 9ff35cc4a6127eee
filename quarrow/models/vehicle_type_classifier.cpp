/*
 * Classifies each image in its own engine run and turns the scores into one record through
 * pickWinner, with a table indexed by class number.
 */
#include <quarrow/models/vehicle_type_classifier.h>

#include <quarrow/models/class_model.h>
#include <quarrow/models/detail/class_winner.h>

namespace quarrow {

VehicleTypeClassifier::VehicleTypeClassifier(const std::string& vehicleTypeModelPath)
    : types_{"bus",         "business_car", "construction_truck",
             "large_truck", "sedan",        "small_truck",
             "suv",         "tanker",       "van"} {
    vehicleTypeModel = new ClassModel(vehicleTypeModelPath, false, "");
}

// The header only forward-declares ClassModel, so the delete has to sit here, where the type is
// complete.
VehicleTypeClassifier::~VehicleTypeClassifier() {
    if (vehicleTypeModel != nullptr) {
        delete vehicleTypeModel;
    }
}

int VehicleTypeClassifier::classCount() const {
    return vehicleTypeModel->classCount();
}

void VehicleTypeClassifier::classify(std::vector<cv::Mat>& img_datas, std::vector<ObjCls>& types) {
    std::lock_guard<std::mutex> lock(callMutex_);
    types.clear();
    for (const cv::Mat& img : img_datas) {
        // The batch holds one image, so its scores are at [0].
        types.push_back(pickWinner(vehicleTypeModel->predictNoPadding({img})[0], types_,
                                   "types_.size() > id_max"));
    }
}

}  // namespace quarrow
