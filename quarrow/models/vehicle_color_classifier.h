#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <quarrow/export.h>
#include <quarrow/util/algorithm_util.h>

namespace quarrow {

class ClassModel;

// Names the body colour of vehicle crops: "black", "blue", "grey", "other", "red",
// "white" or "yellow".
// Calls from several threads are serialised, one at a time; separate instances run in
// parallel.
class QUARROW_EXPORT VehicleColorClassifier {
  public:
    // Throws QuarrowError when the engine cannot be loaded.
    explicit VehicleColorClassifier(const std::string& vehicleColorModelPath);
    ~VehicleColorClassifier();
    VehicleColorClassifier(const VehicleColorClassifier&) = delete;
    VehicleColorClassifier& operator=(const VehicleColorClassifier&) = delete;

    // Replaces colors with one record per image, in input order: the first class with the
    // highest normalised score. Each image is its own engine run. A class index outside
    // the table throws QuarrowError("colors_.size() > id_max"); that, or an image OpenCV
    // rejects, leaves colors holding the records of the images before it.
    // A failed engine run gives that image class 0 with a NaN score.
    void classify(std::vector<cv::Mat>& img_datas, std::vector<ObjCls>& colors);

    // The number of classes the engine gives, and the label table it is read with.
    int classCount() const;
    const std::vector<std::string>& labels() const { return colors_; }

  private:
    std::vector<std::string> colors_;
    ClassModel* vehicleColorModel = nullptr;  // owned
    std::mutex callMutex_;                    // held for the whole of classify
};

}  // namespace quarrow
