// Each front end reports the class count of the engine it loaded, whatever its own table
// holds, so a caller can refuse an engine made for another task before running it.

#include <gtest/gtest.h>

#include <quarrow/models/vehicle_color_classifier.h>
#include <quarrow/models/vehicle_detector.h>
#include <quarrow/models/vehicle_feature_encoder.h>
#include <quarrow/models/vehicle_plate_detector.h>
#include <quarrow/models/vehicle_scanner.h>
#include <quarrow/models/vehicle_type_classifier.h>

#include "support/engine_builders.h"
#include "support/front_ends.h"

namespace {

TEST(FrontEndClassCounts, EachFrontEndReportsItsEnginesCountBesideItsTable) {
    quarrow::test::TempDir dir;
    // Detection engines with one class past each table, classifiers one past theirs.
    const quarrow::test::FrontEndEngines e =
        quarrow::test::writeRecordedEngines(dir.path(), /*outOfTable=*/true);

    const quarrow::VehicleDetector detector(e.detector, 0.5f, 0.45f);
    EXPECT_EQ(detector.classCount(), 4);
    EXPECT_EQ(detector.labels(), (std::vector<std::string>{"car", "bus", "truck"}));

    const quarrow::VehicleScanner scanner(e.scanner, 0.5f, 0.45f);
    EXPECT_EQ(scanner.classCount(), 10);
    EXPECT_EQ(scanner.labels().size(), 9u);

    // The character engine in the plate reader's place: the counts are the engines'.
    const quarrow::VehiclePlateDetector plates(e.plate, e.chars, 0.5f, 0.45f, 0.5f, 0.45f);
    EXPECT_EQ(plates.plateClassCount(), 5);
    EXPECT_EQ(plates.charClassCount(), 72);
    EXPECT_EQ(plates.colorLabels().size(), 4u);
    EXPECT_EQ(plates.charLabels().size(), 71u);
    const quarrow::VehiclePlateDetector swapped(e.chars, e.plate, 0.5f, 0.45f, 0.5f, 0.45f);
    EXPECT_EQ(swapped.plateClassCount(), 72);
    EXPECT_EQ(swapped.charClassCount(), 5);

    const quarrow::VehicleColorClassifier color(e.color);
    EXPECT_EQ(color.classCount(), 8);
    EXPECT_EQ(color.labels().size(), 7u);
    const quarrow::VehicleTypeClassifier type(e.color);  // a colour engine as the type one
    EXPECT_EQ(type.classCount(), 8);
    EXPECT_EQ(type.labels().size(), 9u);

    const quarrow::VehicleFeatureEncoder encoder(e.feature);
    EXPECT_EQ(encoder.featureSize(), 16);
}

}  // namespace
