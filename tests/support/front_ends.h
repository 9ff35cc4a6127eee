#pragma once

// Every front end behind one interface, with engine sets to build them from, for the
// tests that drive all of them alike (leak cycles, bad inputs, concurrency).

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace quarrow {
namespace test {

enum class FrontEndKind { kDetector, kScanner, kPlateReader, kColor, kType, kFeature };

const std::vector<FrontEndKind>& allFrontEnds();
const char* frontEndName(FrontEndKind kind);

// Engine files for every front end (the plate reader takes two).
struct FrontEndEngines {
    std::string detector;
    std::string scanner;
    std::string plate;
    std::string chars;
    std::string color;
    std::string type;
    std::string feature;
};

// Recorded engines: outputs that do not depend on the pixels. Detection candidates lie
// inside, across the edge of and far outside the canvas, one scores NaN, and the class
// counts run one past each label table; the classifiers' best class is inside their
// tables, or with outOfTable the one class past them.
FrontEndEngines writeRecordedEngines(const std::string& dir, bool outOfTable = false);

// Engines around the generated ONNX fixtures, whose outputs follow the pixels (the plate
// boxes are recorded, their characters read by a network). False when the fixtures were
// not generated.
bool writeOnnxEngines(const std::string& dir, FrontEndEngines& engines);

// One front end: run() calls it on imgs and returns its result written out exactly
// (floats as hex), so results compare bit for bit; entries receives the number of
// per-image entries. Exceptions from the front end pass through.
class FrontEnd {
  public:
    virtual ~FrontEnd() = default;
    virtual std::string run(std::vector<cv::Mat>& imgs, size_t* entries = nullptr) = 0;
};

// Constructs the front end (and so loads its engines); throws what its constructor throws.
std::unique_ptr<FrontEnd> makeFrontEnd(FrontEndKind kind, const FrontEndEngines& engines);

// The paths kind loads, in load order.
std::vector<std::string> enginePaths(FrontEndKind kind, const FrontEndEngines& engines);

// A deterministic 8-bit BGR image.
cv::Mat testImage(int rows, int cols, uint64_t seed);

}  // namespace test
}  // namespace quarrow
