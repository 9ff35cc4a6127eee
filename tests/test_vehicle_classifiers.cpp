// The colour and type classifiers end to end through recorded engines, and the colour
// classifier on a tiny real ONNX classification network.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <quarrow/models/quarrow_error.h>
#include <quarrow/models/vehicle_color_classifier.h>
#include <quarrow/models/vehicle_type_classifier.h>
#include <quarrow/platform/cpu/test_control.h>

#include "support/engine_builders.h"
#include "support/execute_capture.h"
#include "support/literal_preprocess.h"
#include "support/model_inputs.h"
#include "support/onnx_reference.h"

namespace {

using quarrow::ObjCls;
using quarrow::QuarrowError;
using quarrow::VehicleColorClassifier;
using quarrow::VehicleTypeClassifier;
namespace cpu = quarrow::cpu;
namespace qt = quarrow::test;
using qt::randomImage;

template <typename T>
struct Traits;

template <>
struct Traits<VehicleColorClassifier> {
    static std::vector<std::string> labels() {
        return {"black", "blue", "grey", "other", "red", "white", "yellow"};
    }
    static constexpr const char* kCondition = "colors_.size() > id_max";
    // Equal maxima at 1 and 3 go to "blue".
    static std::vector<float> tieRow() { return {0.1f, 0.4f, 0.1f, 0.4f, 0, 0, 0}; }
    static constexpr int kTieWinner = 1;
};

template <>
struct Traits<VehicleTypeClassifier> {
    static std::vector<std::string> labels() {
        return {"bus",         "business_car", "construction_truck",
                "large_truck", "sedan",        "small_truck",
                "suv",         "tanker",       "van"};
    }
    static constexpr const char* kCondition = "types_.size() > id_max";
    // Equal maxima at 4 and 6 go to "sedan".
    static std::vector<float> tieRow() { return {0, 0, 0, 0, 0.3f, 0.1f, 0.3f, 0.2f, 0.1f}; }
    static constexpr int kTieWinner = 4;
};

// Scores of batch position 0 for each run; the other positions of the batch get a row
// that would win elsewhere, so reading the wrong row shows.
std::vector<cpu::RecordedOutputs> runs(const std::vector<std::vector<float>>& firstRows,
                                       int batch) {
    std::vector<cpu::RecordedOutputs> sequence;
    for (const std::vector<float>& row : firstRows) {
        cpu::RecordedOutputs set;
        set.tensors.emplace_back(row);
        for (int b = 1; b < batch; ++b) {
            std::vector<float> other(row.size(), 0.0f);
            other.back() = 100.0f;
            set.tensors[0].insert(set.tensors[0].end(), other.begin(), other.end());
        }
        sequence.push_back(set);
    }
    return sequence;
}

template <typename T>
class ClassifierTest : public ::testing::Test {
  protected:
    void SetUp() override { cpu::test::reset(); }

    std::string engine(int classes, const std::vector<std::vector<float>>& firstRows,
                       int batch = 4) {
        cpu::EngineDesc desc = qt::classificationEngine(batch, 6, 6, 3, classes);
        desc.recorded = runs(firstRows, batch);
        return qt::writeEngine(dir.path(), desc);
    }

    qt::TempDir dir;
};

using Classifiers = ::testing::Types<VehicleColorClassifier, VehicleTypeClassifier>;
TYPED_TEST_SUITE(ClassifierTest, Classifiers);

// Run k puts the maximum at class k: every label comes out once, in input order, each
// image its own run of batch 1 on a batch-4 engine.
TYPED_TEST(ClassifierTest, LabelsEveryClassInInputOrder) {
    const std::vector<std::string> labels = Traits<TypeParam>::labels();
    const int n = static_cast<int>(labels.size());
    std::vector<std::vector<float>> rows;
    for (int k = 0; k < n; ++k) {
        std::vector<float> row(n, 1.0f);
        row[k] = 5.0f;
        rows.push_back(row);
    }
    TypeParam classifier(this->engine(n, rows));
    std::vector<cv::Mat> imgs;
    for (int k = 0; k < n; ++k) {
        imgs.push_back(randomImage(5 + k, 9, CV_8UC3, k));
    }
    std::vector<ObjCls> out(2);  // discarded by classify
    const long before = cpu::test::executeCount();

    classifier.classify(imgs, out);

    // One run per image; the explicit-batch engine runs its whole batch each time.
    EXPECT_EQ(cpu::test::executeCount() - before, n);
    EXPECT_EQ(cpu::test::lastExecute().batch, 4);
    ASSERT_EQ(out.size(), labels.size());
    for (int k = 0; k < n; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(out[k].class_, k);
        EXPECT_EQ(out[k].label, labels[k]);
        EXPECT_EQ(out[k].score, qt::literalNormalise(rows[k])[k]);
    }
}

TYPED_TEST(ClassifierTest, TieGoesToTheLowerIndex) {
    const std::vector<float> row = Traits<TypeParam>::tieRow();
    TypeParam classifier(this->engine(static_cast<int>(row.size()), {row}));
    std::vector<cv::Mat> imgs = {randomImage(6, 6, CV_8UC3, 1)};
    std::vector<ObjCls> out;
    classifier.classify(imgs, out);
    ASSERT_EQ(out.size(), 1u);
    const int winner = Traits<TypeParam>::kTieWinner;
    EXPECT_EQ(out[0].class_, winner);
    EXPECT_EQ(out[0].label, Traits<TypeParam>::labels()[winner]);
    EXPECT_NEAR(out[0].score, row[winner], 1e-6);
}

// One class more than the table: the second image's winner is outside it.
TYPED_TEST(ClassifierTest, ClassOutsideTheTableThrowsAfterTheEarlierRecords) {
    const int n = static_cast<int>(Traits<TypeParam>::labels().size()) + 1;
    std::vector<float> inside(n, 0.0f);
    inside[n - 2] = 1.0f;
    std::vector<float> outside(n, 0.0f);
    outside[n - 1] = 1.0f;
    TypeParam classifier(this->engine(n, {inside, outside}));
    std::vector<cv::Mat> imgs(3, randomImage(6, 6, CV_8UC3, 2));
    std::vector<ObjCls> out;
    try {
        classifier.classify(imgs, out);
        ADD_FAILURE() << "no exception";
    } catch (const QuarrowError& e) {
        EXPECT_EQ(e.condition(), Traits<TypeParam>::kCondition);
        EXPECT_EQ(e.status(), n - 1);
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].label, Traits<TypeParam>::labels().back());
}

TYPED_TEST(ClassifierTest, EmptyListAndRejectedImages) {
    TypeParam classifier(this->engine(3, {{1, 2, 3}}));
    std::vector<ObjCls> out(1);
    std::vector<cv::Mat> none;
    const long before = cpu::test::executeCount();
    classifier.classify(none, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(cpu::test::executeCount(), before);

    // OpenCV rejects the empty image; the record before it stays.
    std::vector<cv::Mat> imgs = {randomImage(6, 6, CV_8UC3, 3), cv::Mat(),
                                 randomImage(6, 6, CV_8UC3, 4)};
    EXPECT_THROW(classifier.classify(imgs, out), cv::Exception);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].class_, 2);
}

// The failed run's scores are NaN, so no class beats the first and the score says so.
TYPED_TEST(ClassifierTest, FailedRunGivesClassZeroWithANaNScore) {
    TypeParam classifier(this->engine(3, {{1, 2, 3}}));
    std::vector<cv::Mat> imgs = {randomImage(6, 6, CV_8UC3, 5), randomImage(6, 6, CV_8UC3, 6)};
    std::vector<ObjCls> out;
    cpu::test::failNextExecute();
    classifier.classify(imgs, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].class_, 0);
    EXPECT_EQ(out[0].label, Traits<TypeParam>::labels()[0]);
    EXPECT_TRUE(std::isnan(out[0].score));
    EXPECT_EQ(out[1].class_, 2);
}

TYPED_TEST(ClassifierTest, MissingEngineThrows) {
    try {
        TypeParam classifier(this->dir.file("missing.engine"));
        ADD_FAILURE() << "constructed";
    } catch (const QuarrowError& e) {
        EXPECT_EQ(e.condition(), "ret == 0");
        EXPECT_EQ(e.status(), -3);
    }
}

// tiny_class: 8 x 8 x 3 RGB -> 4 logits. An 8 x 8 image passes the resize unchanged and
// its integer pixels keep the network exact, so the reference formulas give the bits.
TEST(ColorClassifierOnnx, ClassifiesWithATinyNetwork) {
    cpu::test::reset();
    QUARROW_ONNX_FIXTURE(onnx, "tiny_class");
    qt::TempDir dir;
    const std::string path = qt::writeEngine(
        dir.path(),
        qt::onnxEngine(
            onnx, {qt::inputBinding("input", {2, 8, 8, 3}), qt::outputBinding("output", {2, 4})}, 2,
            {"logits"}));
    VehicleColorClassifier classifier(path);
    const std::vector<std::string> labels = Traits<VehicleColorClassifier>::labels();
    std::vector<cv::Mat> imgs;
    for (int i = 0; i < 4; ++i) {
        imgs.push_back(randomImage(8, 8, CV_8UC3, 40 + i));
    }
    imgs.push_back(randomImage(21, 13, CV_8UC3, 50));  // resized: compared within rounding
    std::vector<ObjCls> out;
    classifier.classify(imgs, out);
    ASSERT_EQ(out.size(), imgs.size());
    for (size_t i = 0; i < imgs.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<float> input = qt::literalInput(imgs[i], true, quarrow::HWC, 8, 8);
        const std::vector<float> scores = qt::literalNormalise(qt::tinyClassReference(input, 1));
        const int best =
            static_cast<int>(std::max_element(scores.begin(), scores.end()) - scores.begin());
        EXPECT_EQ(out[i].class_, best);
        EXPECT_EQ(out[i].label, labels[best]);
        if (i < 4) {
            EXPECT_EQ(out[i].score, scores[best]);
        } else {
            EXPECT_NEAR(out[i].score, scores[best], 1e-5);
        }
    }
}

}  // namespace
