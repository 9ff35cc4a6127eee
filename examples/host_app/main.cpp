// A host application: builds each front end from an engine file and runs it on one image.
//
//   host_app ENGINE_DIR IMAGE
//
// ENGINE_DIR holds vehicle.engine, scan.engine, plate.engine, char.engine, color.engine,
// type.engine and feature.engine.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include <quarrow/models/quarrow_error.h>
#include <quarrow/models/vehicle_color_classifier.h>
#include <quarrow/models/vehicle_detector.h>
#include <quarrow/models/vehicle_feature_encoder.h>
#include <quarrow/models/vehicle_plate_detector.h>
#include <quarrow/models/vehicle_scanner.h>
#include <quarrow/models/vehicle_type_classifier.h>
#include <quarrow/util/algorithm_util.h>

namespace {

void printBoxes(const char* what, const std::vector<quarrow::ObjBox>& boxes) {
    for (const quarrow::ObjBox& b : boxes) {
        std::printf("%s %s %.2f at (%d, %d) %d x %d\n", what, b.label.c_str(), b.score, b.x, b.y,
                    b.width, b.height);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ENGINE_DIR IMAGE\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    cv::Mat image = cv::imread(argv[2], cv::IMREAD_COLOR);
    if (image.empty()) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    try {
        // Front ends: engine path and thresholds (score, then overlap for suppression).
        quarrow::VehicleDetector detector(dir + "/vehicle.engine", 0.5f, 0.45f);
        quarrow::VehicleScanner scanner(dir + "/scan.engine", 0.5f, 0.45f);
        quarrow::VehiclePlateDetector plates(dir + "/plate.engine", dir + "/char.engine", 0.5f,
                                             0.45f, 0.4f, 0.45f);
        quarrow::VehicleColorClassifier color(dir + "/color.engine");
        quarrow::VehicleTypeClassifier type(dir + "/type.engine");
        quarrow::VehicleFeatureEncoder encoder(dir + "/feature.engine");

        // Every call takes a list of images and answers one entry per image.
        std::vector<cv::Mat> images{image};
        std::vector<std::vector<quarrow::ObjBox>> vehicles;
        detector.detect(images, vehicles);
        printBoxes("vehicle", vehicles[0]);

        std::vector<std::vector<quarrow::ObjBox>> parts;
        scanner.detect(images, parts);
        printBoxes("part", parts[0]);

        // Classifiers, the encoder and the plate reader take vehicle crops: views into
        // the image.
        std::vector<cv::Mat> crops;
        std::vector<cv::Point> origins;
        for (const quarrow::ObjBox& b : vehicles[0]) {
            const cv::Rect r =
                cv::Rect(b.x, b.y, b.width, b.height) & cv::Rect(0, 0, image.cols, image.rows);
            if (r.area() > 0) {
                crops.push_back(image(r));
                origins.push_back(r.tl());
            }
        }
        std::vector<std::vector<quarrow::Plate>> read;
        plates.detect(crops, read, true);
        for (size_t i = 0; i < crops.size(); ++i) {
            for (const quarrow::Plate& p : read[i]) {
                // Plate rectangles are in pixels of the crop.
                std::printf("plate %s (%s) at (%d, %d) %d x %d\n", p.text.c_str(), p.color.c_str(),
                            origins[i].x + p.x, origins[i].y + p.y, p.width, p.height);
            }
        }
        std::vector<quarrow::ObjCls> colors, types;
        color.classify(crops, colors);
        type.classify(crops, types);
        std::vector<std::vector<float>> features;
        encoder.encode(crops, features);
        for (size_t i = 0; i < crops.size(); ++i) {
            std::printf("crop %zu: %s %.2f, %s %.2f, feature of %zu values\n", i,
                        colors[i].label.c_str(), colors[i].score, types[i].label.c_str(),
                        types[i].score, features[i].size());
        }
        if (features.size() >= 2) {
            std::printf("distance between crops 0 and 1: %.4f\n",
                        quarrow::calVectorDistance(features[0], features[1]));
        }
    } catch (const quarrow::QuarrowError& e) {
        std::fprintf(stderr, "quarrow: %s\n", e.what());
        return 1;
    }
    return 0;
}
