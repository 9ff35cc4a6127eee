/*
 * Runs the feature model on one image at a time under a lock and appends a vector for each, so
 * output positions match the input.
 */
#include <quarrow/models/vehicle_feature_encoder.h>

#include <utility>

#include <quarrow/models/feature_model.h>

namespace quarrow {

VehicleFeatureEncoder::VehicleFeatureEncoder(const std::string& vehicleFeatureModelPath) {
    vehicleFeatureModel = new FeatureModel(vehicleFeatureModelPath);
}

VehicleFeatureEncoder::~VehicleFeatureEncoder() {
    if (vehicleFeatureModel != nullptr) {
        delete vehicleFeatureModel;
    }
}

int VehicleFeatureEncoder::featureSize() const {
    return vehicleFeatureModel->featureSize();
}

void VehicleFeatureEncoder::encode(std::vector<cv::Mat>& img_datas,
                                   std::vector<std::vector<float>>& features) {
    std::lock_guard<std::mutex> lock(call_mutex);
    // Cleared once, before the loop: if a later image throws, the vectors of the earlier ones
    // remain.
    features.clear();
    for (const cv::Mat& img : img_datas) {
        // Row 0 is this image's feature; the other rows of the batch are dropped.
        std::vector<std::vector<float>> rows = vehicleFeatureModel->predictNoPadding({img});
        // rows is local to this pass, so its vector can be moved out, not copied.
        features.push_back(std::move(rows[0]));
    }
}

}  // namespace quarrow
