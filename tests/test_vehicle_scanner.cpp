#include <quarrow/models/vehicle_scanner.h>

#include <gtest/gtest.h>

#include <quarrow/models/quarrow_error.h>

#include <support/detect_fixtures.h>
#include <support/engine_builders.h>

namespace quarrow {
namespace {

using test::Candidate;
using test::oneHot;

cv::Mat frame() {
    return cv::Mat(40, 80, CV_8UC3, cv::Scalar(9, 8, 7));
}

TEST(VehicleScanner, LabelsAllNineClassesAndKeepsTheModelsBoxes) {
    test::TempDir dir;
    // Ten classes, one disjoint box each, descending scores; class 9 has no label.
    std::vector<Candidate> found;
    for (int cls = 0; cls < 10; ++cls) {
        const float x = 8.0f * cls;
        found.push_back({x, 1, x + 5, 30, oneHot(10, cls, 0.95f - 0.05f * cls)});
    }
    const std::string path =
        test::writeDetectEngine(dir.path(), {1, 40, 80, 12, 10}, {{found}, {}});
    VehicleScanner scanner(path, 0.3f, 0.45f);

    std::vector<cv::Mat> images = {frame(), frame(), cv::Mat()};
    std::vector<std::vector<ObjBox>> parts(1);
    scanner.detect(images, parts);
    ASSERT_EQ(parts.size(), 3u);
    const char* labels[] = {"truck",    "bus",   "car",    "suv",   "van",
                            "nowindow", "iveco", "pickup", "wheel", ""};
    ASSERT_EQ(parts[0].size(), 10u);
    for (int cls = 0; cls < 10; ++cls) {
        SCOPED_TRACE(cls);
        const ObjBox& box = parts[0][cls];
        EXPECT_EQ(box.label, labels[cls]);
        EXPECT_EQ(box.class_, cls);
        EXPECT_EQ(box.score, 0.95f - 0.05f * cls);
        EXPECT_EQ(box.x, 8 * cls);
        EXPECT_EQ(box.y, 1);
        EXPECT_EQ(box.width, 5);
        EXPECT_EQ(box.height, 29);
    }
    EXPECT_TRUE(parts[1].empty());
    EXPECT_TRUE(parts[2].empty());

    std::vector<cv::Mat> none;
    scanner.detect(none, parts);
    EXPECT_TRUE(parts.empty());

    // A refused image ends the call, after the earlier results were discarded.
    std::vector<cv::Mat> refused = {frame(), cv::Mat(40, 80, CV_8UC1)};
    parts.assign(4, std::vector<ObjBox>(1));
    EXPECT_THROW(scanner.detect(refused, parts), cv::Exception);
    EXPECT_EQ(parts.size(), 1u);
}

TEST(VehicleScanner, ConstructionFailureNamesTheEngine) {
    test::TempDir dir;
    const std::string missing = dir.file("scanner.engine");
    try {
        VehicleScanner scanner(missing, 0.5f, 0.45f);
        ADD_FAILURE() << "constructed";
    } catch (const QuarrowError& e) {
        EXPECT_EQ(e.condition(), "ret == 0");
        EXPECT_EQ(e.status(), -3);
        EXPECT_EQ(e.path(), missing);
    }
}

}  // namespace
}  // namespace quarrow
