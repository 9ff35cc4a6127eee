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

// A plate read: the enlarged plate rectangle in pixels of the input image, its colour and
// its text (UTF-8, possibly empty).
struct Plate {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::string color;
    std::string text;
};

// Finds licence plates with a plate engine (classes "blue", "green", "yellow", "white")
// and reads each one with a character engine (71 classes: digits, Latin capitals with
// "WJ" in place of "I", region characters and four marks), one image per run. Calls from
// several threads are serialised, one at a time; separate readers run in parallel.
class QUARROW_EXPORT VehiclePlateDetector {
  public:
    // Loads the plate engine, then the character engine; throws QuarrowError when either
    // cannot be loaded.
    VehiclePlateDetector(const std::string& plateModelPath, const std::string& charModelPath,
                         float plateScoreThres, float plateIouThres, float charScoreThres,
                         float charIouThres);
    ~VehiclePlateDetector();
    VehiclePlateDetector(const VehiclePlateDetector&) = delete;
    VehiclePlateDetector& operator=(const VehiclePlateDetector&) = delete;

    // Replaces plates with one list per image of img_datas, in order. Each plate box is
    // enlarged by 0.3 of its height on every side and clamped to the image; a plate that
    // leaves no pixel inside the image is dropped. With only_one, only the best plate
    // of each image (the first of equal best scores) is read. Characters are read left
    // to right; a class outside a table adds no character or gives the colour "".
    void detect(std::vector<cv::Mat>& img_datas, std::vector<std::vector<Plate>>& plates,
                bool only_one);

    // The number of classes each engine gives, and the tables they are read with.
    int plateClassCount() const;
    int charClassCount() const;
    const std::vector<std::string>& colorLabels() const { return colors; }
    const std::vector<std::string>& charLabels() const { return chars; }

  private:
    // The crop rectangle of a plate box in a cols x rows image; its width or height is
    // zero or negative when the box lies outside the image.
    static cv::Rect crop_func(const ObjBox& box, int cols, int rows);

    std::unique_ptr<DetectModel> plateModel;
    std::unique_ptr<DetectModel> charModel;
    std::vector<std::string> chars;
    std::vector<std::string> colors;
    std::mutex call_mutex;  // held for the whole of detect
};

}  // namespace quarrow
