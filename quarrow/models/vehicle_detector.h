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

// Finds vehicles ("car", "bus", "truck") with one detection engine, one image per run.
// Calls from several threads are serialised, one at a time; separate detectors run in
// parallel.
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

    // The number of classes the engine gives, and the label table it is read with (a
    // class past the table keeps an empty label).
    int classCount() const;
    const std::vector<std::string>& labels() const { return vehicle_labels; }

  private:
    std::unique_ptr<DetectModel> vehicleModel;
    std::vector<std::string> vehicle_labels;
    std::mutex call_mutex;  // held for the whole of detect
};

}  // namespace quarrow
