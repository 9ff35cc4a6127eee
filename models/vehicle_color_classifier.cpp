#include <quarrow/models/vehicle_color_classifier.h>

#include <algorithm>
#include <cstdint>

#include <quarrow/models/class_model.h>
#include <quarrow/models/quarrow_error.h>

namespace quarrow {

VehicleColorClassifier::VehicleColorClassifier(const std::string& vehicleColorModelPath)
    : colors_{"black", "blue", "grey", "other", "red", "white", "yellow"} {
    vehicleColorModel = new ClassModel(vehicleColorModelPath, false, "");
}

VehicleColorClassifier::~VehicleColorClassifier() {
    if (vehicleColorModel != nullptr) {
        delete vehicleColorModel;
    }
}

void VehicleColorClassifier::classify(std::vector<cv::Mat>& img_datas,
                                      std::vector<ObjCls>& colors) {
    colors.clear();
    for (const cv::Mat& img : img_datas) {
        const std::vector<float> out = vehicleColorModel->predictNoPadding({img})[0];
        // max_element keeps the first of equal maxima: ties go to the lower index.
        const int64_t id_max = std::max_element(out.begin(), out.end()) - out.begin();
        ObjCls cls;
        cls.class_ = static_cast<int>(id_max);
        cls.score = out[id_max];
        if (!(static_cast<int64_t>(colors_.size()) > id_max)) {
            throw QuarrowError("colors_.size() > id_max", static_cast<int>(id_max), "");
        }
        cls.label = colors_[id_max];
        colors.push_back(cls);
    }
}

}  // namespace quarrow
