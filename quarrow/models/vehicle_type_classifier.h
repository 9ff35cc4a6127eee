#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <quarrow/export.h>
#include <quarrow/util/algorithm_util.h>

namespace quarrow {

class ClassModel;

// Names the type of vehicle crops: "bus", "business_car", "construction_truck",
// "large_truck", "sedan", "small_truck", "suv", "tanker" or "van".
// Calls from several threads are serialised, one at a time; separate instances run in
// parallel.
class QUARROW_EXPORT VehicleTypeClassifier {
  public:
    // Throws QuarrowError when the engine cannot be loaded.
    explicit VehicleTypeClassifier(const std::string& vehicleTypeModelPath);
    ~VehicleTypeClassifier();
    VehicleTypeClassifier(const VehicleTypeClassifier&) = delete;
    VehicleTypeClassifier& operator=(const VehicleTypeClassifier&) = delete;

    // Replaces types with one record per image, in input order: the first class with the
    // highest normalised score. Each image is its own engine run. A class index outside
    // the table throws QuarrowError("types_.size() > id_max"); that, or an image OpenCV
    // rejects, leaves types holding the records of the images before it.
    // A failed engine run gives that image class 0 with a NaN score.
    void classify(std::vector<cv::Mat>& img_datas, std::vector<ObjCls>& types);

    // The number of classes the engine gives, and the label table it is read with.
    int classCount() const;
    const std::vector<std::string>& labels() const { return types_; }

  private:
    std::vector<std::string> types_;
    ClassModel* vehicleTypeModel = nullptr;  // owned
    std::mutex callMutex_;                   // held for the whole of classify
};

}  // namespace quarrow
