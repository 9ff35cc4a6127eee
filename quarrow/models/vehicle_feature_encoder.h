#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <quarrow/export.h>
#include <quarrow/util/algorithm_util.h>

namespace quarrow {

class FeatureModel;

// Turns vehicle crops into re-identification features; compare them with
// calVectorDistance / calVectorDistances. Calls from several threads are serialised, one
// at a time; the engine work of all encoders in the process is serialised by mtx_feature.
class QUARROW_EXPORT VehicleFeatureEncoder {
  public:
    // Throws QuarrowError when the engine cannot be loaded.
    explicit VehicleFeatureEncoder(const std::string& vehicleFeatureModelPath);
    ~VehicleFeatureEncoder();
    VehicleFeatureEncoder(const VehicleFeatureEncoder&) = delete;
    VehicleFeatureEncoder& operator=(const VehicleFeatureEncoder&) = delete;

    // Replaces features with one raw feature vector per image, in input order; each image
    // is its own engine run. An image that cannot be processed gets a vector of quiet NaN
    // of the same length, whose distance to anything is NaN.
    void encode(std::vector<cv::Mat>& img_datas, std::vector<std::vector<float>>& features);

    // The length of the feature vectors the engine gives.
    int featureSize() const;

  private:
    FeatureModel* vehicleFeatureModel = nullptr;  // owned
    std::mutex call_mutex;                        // held for the whole of encode
};

}  // namespace quarrow
