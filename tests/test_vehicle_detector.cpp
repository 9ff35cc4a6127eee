#include <quarrow/models/vehicle_detector.h>

#include <gtest/gtest.h>

#include <quarrow/models/quarrow_error.h>
#include <quarrow/platform/cpu/test_control.h>

#include <support/detect_fixtures.h>
#include <support/engine_builders.h>

namespace quarrow {
namespace {

using test::Candidate;
using test::oneHot;

cv::Mat frame() {
    return cv::Mat(32, 32, CV_8UC3, cv::Scalar(1, 2, 3));
}

TEST(VehicleDetector, LabelsEveryImageInPlaceAndReplacesEarlierResults) {
    test::TempDir dir;
    // Four classes: class 3 has no label. Run 0 finds one of each, run 1 finds nothing.
    auto at = [](float x, int cls, float score) {
        return Candidate{x, 2, x + 6, 12, oneHot(4, cls, score)};
    };
    const std::string path = test::writeDetectEngine(
        dir.path(), {1, 32, 32, 4, 4},
        {{{at(0, 0, 0.9f), at(8, 1, 0.8f), at(16, 2, 0.7f), at(24, 3, 0.6f)}}, {}});
    VehicleDetector detector(path, 0.5f, 0.45f);

    std::vector<cv::Mat> images = {frame(), cv::Mat(), frame()};
    std::vector<std::vector<ObjBox>> vehicles(5);
    detector.detect(images, vehicles);
    ASSERT_EQ(vehicles.size(), 3u);
    ASSERT_EQ(vehicles[0].size(), 4u);
    const char* labels[] = {"car", "bus", "truck", ""};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(vehicles[0][k].label, labels[k]);
        EXPECT_EQ(vehicles[0][k].class_, k);
        EXPECT_EQ(vehicles[0][k].x, 8 * k);
    }
    EXPECT_TRUE(vehicles[1].empty());  // empty image
    EXPECT_TRUE(vehicles[2].empty());  // nothing found

    std::vector<cv::Mat> one = {frame()};
    detector.detect(one, vehicles);
    ASSERT_EQ(vehicles.size(), 1u);
    EXPECT_EQ(vehicles[0].size(), 4u);

    std::vector<cv::Mat> none;
    detector.detect(none, vehicles);
    EXPECT_TRUE(vehicles.empty());

    // A refused image ends the call, after the earlier results were discarded.
    std::vector<cv::Mat> refused = {frame(), cv::Mat(32, 32, CV_8UC1)};
    vehicles.assign(4, std::vector<ObjBox>(1));
    EXPECT_THROW(detector.detect(refused, vehicles), cv::Exception);
    EXPECT_EQ(vehicles.size(), 1u);
}

TEST(VehicleDetector, ConstructionFailureNamesTheEngine) {
    test::TempDir dir;
    const cpu::test::LiveCounts before = cpu::test::liveCounts();
    const std::string missing = dir.file("vehicle.engine");
    try {
        VehicleDetector detector(missing, 0.5f, 0.45f);
        ADD_FAILURE() << "constructed";
    } catch (const QuarrowError& e) {
        EXPECT_EQ(e.condition(), "ret == 0");
        EXPECT_EQ(e.status(), -3);
        EXPECT_EQ(e.path(), missing);
    }
    EXPECT_EQ(cpu::test::liveCounts().runtimes, before.runtimes);
}

}  // namespace
}  // namespace quarrow
