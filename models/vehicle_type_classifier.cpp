#include <quarrow/models/vehicle_type_classifier.h>

#include <algorithm>
#include <cstdint>

#include <quarrow/models/class_model.h>
#include <quarrow/models/quarrow_error.h>

namespace quarrow {

VehicleTypeClassifier::VehicleTypeClassifier(const std::string& vehicleTypeModelPath)
    : types_{"bus",         "business_car", "construction_truck",
             "large_truck", "sedan",        "small_truck",
             "suv",         "tanker",       "van"} {
    vehicleTypeModel = new ClassModel(vehicleTypeModelPath, false, "");
}

VehicleTypeClassifier::~VehicleTypeClassifier() {
    if (vehicleTypeModel != nullptr) {
        delete vehicleTypeModel;
    }
}

void VehicleTypeClassifier::classify(std::vector<cv::Mat>& img_datas, std::vector<ObjCls>& types) {
    types.clear();
    for (const cv::Mat& img : img_datas) {
        const std::vector<float> out = vehicleTypeModel->predictNoPadding({img})[0];
        // max_element keeps the first of equal maxima: ties go to the lower index.
        const int64_t id_max = std::max_element(out.begin(), out.end()) - out.begin();
        ObjCls cls;
        cls.class_ = static_cast<int>(id_max);
        cls.score = out[id_max];
        if (!(static_cast<int64_t>(types_.size()) > id_max)) {
            throw QuarrowError("types_.size() > id_max", static_cast<int>(id_max), "");
        }
        cls.label = types_[id_max];
        types.push_back(cls);
    }
}

}  // namespace quarrow
