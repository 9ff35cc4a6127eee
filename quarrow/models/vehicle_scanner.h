#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <quarrow/export.h>
#include <quarrow/models/detect_model.h>
#include <quarrow/util/algorithm_util.h>

namespace quarrow {

// Finds vehicles and vehicle parts with one detection engine of nine classes ("truck",
// "bus", "car", "suv", "van", "nowindow", "iveco", "pickup", "wheel"), one image per run.
// Calls from several threads are serialised, one at a time; separate scanners run in
// parallel.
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

    // The number of classes the engine gives, and the label table it is read with.
    int classCount() const;
    const std::vector<std::string>& labels() const { return partLabels; }

  private:
    std::unique_ptr<DetectModel> scannerModel;
    std::vector<std::string> partLabels;
    std::mutex call_mutex;  // held for the whole of detect
};

}  // namespace quarrow
