#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <quarrow/export.h>
#include <quarrow/models/detect_model.h>
#include <quarrow/util/algorithm_util.h>

namespace quarrow {

// Finds vehicles and vehicle parts with one detection engine of nine classes ("truck",
// "bus", "car", "suv", "van", "nowindow", "iveco", "pickup", "wheel"), one image per run.
// One scanner serves one thread at a time.
class QUARROW_EXPORT VehicleScanner {
  public:
    // Throws QuarrowError when the engine cannot be loaded.
    VehicleScanner(const std::string& scanModelPath, float scoreThres, float iouThres);
    ~VehicleScanner();
    VehicleScanner(const VehicleScanner&) = delete;
    VehicleScanner& operator=(const VehicleScanner&) = delete;

    // Replaces parts with one list per image of img_datas, in order (empty for an empty
    // image or one without detections); boxes in the model's order, labelled by class.
    // A class without a label keeps an empty label.
    void detect(std::vector<cv::Mat>& img_datas, std::vector<std::vector<ObjBox>>& parts);

  private:
    std::unique_ptr<DetectModel> scannerModel;
    std::vector<std::string> partLabels;
};

}  // namespace quarrow
