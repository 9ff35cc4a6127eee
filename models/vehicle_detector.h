#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <quarrow/export.h>
#include <quarrow/models/detect_model.h>
#include <quarrow/util/algorithm_util.h>

namespace quarrow {

// Finds vehicles ("car", "bus", "truck") with one detection engine, one image per run.
// One detector serves one thread at a time.
class QUARROW_EXPORT VehicleDetector {
  public:
    // Throws QuarrowError when the engine cannot be loaded.
    VehicleDetector(const std::string& vehicleModelPath, float vehicleScoreThres,
                    float vehicleIouThres);
    ~VehicleDetector();
    VehicleDetector(const VehicleDetector&) = delete;
    VehicleDetector& operator=(const VehicleDetector&) = delete;

    // Replaces vehicles with one list per image of img_datas, in order (empty for an
    // empty image or one without vehicles); boxes highest score first, in source pixels.
    // A class without a label keeps an empty label.
    void detect(std::vector<cv::Mat>& img_datas, std::vector<std::vector<ObjBox>>& vehicles);

  private:
    std::unique_ptr<DetectModel> vehicleModel;
    std::vector<std::string> vehicle_labels;
};

}  // namespace quarrow
