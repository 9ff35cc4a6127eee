// The three models over engines of every batch form the runtime has (explicit fixed,
// implicit, dynamic), with more images than the batch; the engines they refuse at
// construction; and the failed detection run.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quarrow/models/class_model.h>
#include <quarrow/models/detect_model.h>
#include <quarrow/models/feature_model.h>
#include <quarrow/models/quarrow_error.h>
#include <quarrow/platform/cpu/test_control.h>

#include "support/capture_streams.h"
#include "support/engine_builders.h"
#include "support/execute_capture.h"

namespace quarrow {
namespace {

namespace qt = quarrow::test;
using qt::BatchForm;

constexpr int kSide = 8;    // network input is kSide x kSide x 3
constexpr int kImages = 6;  // more than any batch below

enum class Model { kDetect, kClass, kVehicleClass, kFeature };

const char* modelName(Model m) {
    switch (m) {
        case Model::kDetect:
            return "detect";
        case Model::kClass:
            return "class";
        case Model::kVehicleClass:
            return "vehicle class";
        case Model::kFeature:
            return "feature";
    }
    return "?";
}

const char* formName(BatchForm f) {
    switch (f) {
        case BatchForm::kFixed:
            return "explicit";
        case BatchForm::kImplicit:
            return "implicit";
        case BatchForm::kDynamic:
            return "dynamic";
    }
    return "?";
}

// The explicit fixed-batch engine of a model at `batch`, with zero outputs. The vehicle
// convention reads its dims without a batch dimension, so it is built as implicit-batch.
cpu::EngineDesc baseEngine(Model m, int batch) {
    switch (m) {
        case Model::kDetect:
            return qt::detectionEngine(batch, kSide, kSide, 3, 2, 2);
        case Model::kClass:
            return qt::classificationEngine(batch, kSide, kSide, 3, 2);
        case Model::kVehicleClass: {
            cpu::EngineDesc d = qt::vehicleClassificationEngine(3, kSide, kSide, 2);
            d.maxBatchSize = batch;
            d.recorded = {};
            return d;
        }
        case Model::kFeature:
            return qt::featureEngine(batch, 3, kSide, kSide, 2);
    }
    return {};
}

// Run k of the engine returns, in batch slot b, the marks of image g = k * batch + b:
// detection one candidate at x1 = g + 1 (class 1, score 0.9); classification the row
// (g + 1, 1); features the row (g, -g).
std::vector<cpu::RecordedOutputs> scriptedRuns(Model m, int batch, int runs) {
    std::vector<cpu::RecordedOutputs> sets;
    for (int k = 0; k < runs; ++k) {
        cpu::RecordedOutputs set;
        if (m == Model::kDetect) {
            set.tensors = {std::vector<float>(size_t(batch) * 2 * 2, 0.0f),
                           std::vector<float>(size_t(batch) * 2 * 4, 0.0f)};
        } else {
            set.tensors = {std::vector<float>(size_t(batch) * 2, 0.0f)};
        }
        for (int b = 0; b < batch; ++b) {
            const float g = static_cast<float>(k * batch + b);
            if (m == Model::kDetect) {
                set.tensors[0][size_t(b) * 4 + 1] = 0.9f;  // candidate 0, class 1
                float* box = &set.tensors[1][size_t(b) * 8];
                box[0] = g + 1;
                box[1] = 1;
                box[2] = g + 3;
                box[3] = 4;
            } else if (m == Model::kFeature) {
                set.tensors[0][size_t(b) * 2] = g;
                set.tensors[0][size_t(b) * 2 + 1] = -g;
            } else {
                set.tensors[0][size_t(b) * 2] = g + 1;
                set.tensors[0][size_t(b) * 2 + 1] = 1;
            }
        }
        sets.push_back(std::move(set));
    }
    return sets;
}

std::vector<cv::Mat> images(int n) {
    std::vector<cv::Mat> imgs;
    for (int i = 0; i < n; ++i) {
        imgs.emplace_back(kSide, kSide, CV_8UC3, cv::Scalar(i, 2 * i, 3 * i));
    }
    return imgs;
}

class ModelEngines : public ::testing::Test {
  protected:
    void SetUp() override { cpu::test::reset(); }
    void TearDown() override {
        const cpu::test::LiveCounts c = cpu::test::liveCounts();
        EXPECT_EQ(c.deviceAllocations, 0);
        EXPECT_EQ(c.contexts, 0);
        EXPECT_EQ(c.engines, 0);
    }

    std::string write(const cpu::EngineDesc& desc) { return qt::writeEngine(m_dir.path(), desc); }

    qt::TempDir m_dir;
};

// Runs imgs through model m on the engine at path and checks that image i got the
// marks of image i: the batches the runner sends are the ones the engine processes.
void expectMarksInOrder(Model m, const std::string& path, int count) {
    const std::vector<cv::Mat> imgs = images(count);
    switch (m) {
        case Model::kDetect: {
            DetectModel model(path, 0.5f, 0.45f);
            std::vector<std::vector<ObjBox>> out;
            model.predictPadding(imgs, out, 128);
            ASSERT_GE(out.size(), size_t(count));
            for (int g = 0; g < count; ++g) {
                ASSERT_EQ(out[g].size(), 1u) << g;
                EXPECT_EQ(out[g][0].x, g + 1) << g;
                EXPECT_EQ(out[g][0].class_, 1) << g;
            }
            break;
        }
        case Model::kClass:
        case Model::kVehicleClass: {
            ClassModel model(path, m == Model::kVehicleClass, "");
            const std::vector<std::vector<float>> scores = model.predictNoPadding(imgs);
            ASSERT_EQ(scores.size(), size_t(count));
            for (int g = 0; g < count; ++g) {
                const float sum = static_cast<float>(g + 1) + 1.0f;
                EXPECT_EQ(scores[g], (std::vector<float>{(g + 1) / sum, 1 / sum})) << g;
            }
            break;
        }
        case Model::kFeature: {
            FeatureModel model(path);
            const std::vector<std::vector<float>> rows = model.predictNoPadding(imgs);
            ASSERT_GE(rows.size(), size_t(count));
            for (int g = 0; g < count; ++g) {
                EXPECT_EQ(rows[g], (std::vector<float>{float(g), -float(g)})) << g;
            }
            break;
        }
    }
}

TEST_F(ModelEngines, EveryModelRunsEveryBatchFormWithMoreImagesThanTheBatch) {
    struct Case {
        Model model;
        BatchForm form;
        int batch;
        // The batch the engine processes in the last of the runs over kImages images.
        int lastRun;
    };
    std::vector<Case> cases;
    for (Model m : {Model::kDetect, Model::kClass, Model::kFeature}) {
        cases.push_back({m, BatchForm::kFixed, 1, 1});
        // A fixed batch runs whole; the feature model always sends its whole batch.
        cases.push_back({m, BatchForm::kFixed, 4, 4});
        cases.push_back({m, BatchForm::kImplicit, 4, m == Model::kFeature ? 4 : 2});
        cases.push_back({m, BatchForm::kDynamic, 4, m == Model::kFeature ? 4 : 2});
    }
    cases.push_back({Model::kVehicleClass, BatchForm::kImplicit, 1, 1});
    cases.push_back({Model::kVehicleClass, BatchForm::kImplicit, 4, 2});

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(modelName(c.model)) + ", " + formName(c.form) + " batch " +
                     std::to_string(c.batch));
        cpu::EngineDesc desc = baseEngine(c.model, c.batch);
        if (c.model != Model::kVehicleClass) {
            desc = qt::withBatchForm(desc, c.form);
        }
        const int runs = (kImages + c.batch - 1) / c.batch;
        desc.recorded = scriptedRuns(c.model, c.batch, runs);
        const std::string path = write(desc);
        const long before = cpu::test::executeCount();
        expectMarksInOrder(c.model, path, kImages);
        EXPECT_EQ(cpu::test::executeCount() - before, runs);
        EXPECT_EQ(cpu::test::lastExecute().batch, c.lastRun);
    }
}

// A dynamic batch is set to the images of each call: 1, 3 and the profile's maximum.
TEST_F(ModelEngines, DynamicBatchRunsTheBatchOfEachCall) {
    for (Model m : {Model::kDetect, Model::kClass}) {
        SCOPED_TRACE(modelName(m));
        cpu::EngineDesc desc = qt::withBatchForm(baseEngine(m, 4), BatchForm::kDynamic);
        desc.recorded = scriptedRuns(m, 4, 1);
        const std::string path = write(desc);
        for (int count : {1, 3, 4, 1}) {
            SCOPED_TRACE(count);
            expectMarksInOrder(m, path, count);
            const cpu::test::ExecuteRecord run = cpu::test::lastExecute();
            EXPECT_EQ(run.batch, count);
            ASSERT_EQ(run.inputs.size(), 1u);
            EXPECT_EQ(run.inputs[0].size(), size_t(count) * kSide * kSide * 3);
        }
    }
    // The feature model sends its whole batch, which is the profile's largest.
    cpu::EngineDesc desc = qt::withBatchForm(baseEngine(Model::kFeature, 4), BatchForm::kDynamic);
    desc.recorded = scriptedRuns(Model::kFeature, 4, 1);
    expectMarksInOrder(Model::kFeature, write(desc), 3);
    EXPECT_EQ(cpu::test::lastExecute().batch, 4);
}

// Each engine a model cannot serve is refused at construction with an error that names
// the binding, the expected and the found shape.
TEST_F(ModelEngines, EnginesTheModelsCannotServeAreRefused) {
    using Edit = std::function<void(cpu::EngineDesc&)>;
    struct Case {
        const char* what;
        Model model;
        Edit edit;
        std::vector<std::string> said;
    };
    const auto dropLast = [](cpu::EngineDesc& d) { d.bindings.pop_back(); };
    const auto extraOutput = [](cpu::EngineDesc& d) {
        d.bindings.push_back(qt::outputBinding("extra", {d.maxBatchSize, 2}));
    };
    const auto outputFirst = [](cpu::EngineDesc& d) { std::swap(d.bindings[0], d.bindings[1]); };
    const auto int32Output = [](cpu::EngineDesc& d) {
        d.bindings[1].type = nvinfer1::DataType::kINT32;
    };
    // A dynamic input height (profile 4 .. 8) on a fixed batch.
    const auto dynamicHeight = [](cpu::EngineDesc& d) {
        cpu::BindingDesc& in = d.bindings[0];
        for (nvinfer1::Dims& p : in.profile) {
            p = in.dims;
        }
        in.profile[0].d[1] = 4;
        in.dims.d[1] = -1;
    };
    const Case cases[] = {
        {"detection with two bindings", Model::kDetect, dropLast, {"needs 3 bindings, found 2"}},
        {"detection with four bindings",
         Model::kDetect,
         extraOutput,
         {"needs 3 bindings, found 4"}},
        {"class with a second input",
         Model::kClass,
         [](cpu::EngineDesc& d) {
             d.bindings.push_back(qt::inputBinding("mask", {2, 4}));
         },
         {"needs 2 bindings, found 3"}},
        {"feature with three bindings",
         Model::kFeature,
         extraOutput,
         {"needs 2 bindings, found 3"}},
        {"output first", Model::kClass, outputFirst, {"binding 0 ('output') is the input"}},
        {"int32 scores", Model::kDetect, int32Output, {"binding 1 ('scores')", "32-bit float"}},
        {"int32 features", Model::kFeature, int32Output, {"binding 1 ('output')", "32-bit"}},
        {"dynamic height",
         Model::kDetect,
         dynamicHeight,
         {"binding 0 ('images')", "dynamic", "2 x -1 x 8 x 3"}},
        // d[2] and d[3] of the output read as 1 and pass the old check, but the buffer
        // would hold three times the allocation.
        {"output with extra trailing dims",
         Model::kClass,
         [](cpu::EngineDesc& d) {
             d.bindings[1].dims = qt::makeDims({2, 2, 1, 1, 3});
         },
         {"binding 1 ('output') shape 2 x 2 (found 2 x 2 x 1 x 1 x 3)"}},
        {"feature output with a fifth dim",
         Model::kFeature,
         [](cpu::EngineDesc& d) {
             d.bindings[1].dims = qt::makeDims({2, 2, 1, 1, 2});
         },
         {"binding 1 ('output') shape 2 x 2 (found 2 x 2 x 1 x 1 x 2)"}},
        {"input with an extra dim",
         Model::kClass,
         [](cpu::EngineDesc& d) {
             d.bindings[0].dims = qt::makeDims({2, 8, 8, 3, 2});
         },
         {"binding 0 ('input') shape 2 x 8 x 8 x 3 (found 2 x 8 x 8 x 3 x 2)"}},
        {"boxes with three values a candidate",
         Model::kDetect,
         [](cpu::EngineDesc& d) {
             d.bindings[2].dims = qt::makeDims({2, 2, 4, 3});
         },
         {"boxNum == 4"}},
        {"boxes of another candidate count",
         Model::kDetect,
         [](cpu::EngineDesc& d) {
             d.bindings[2].dims = qt::makeDims({2, 3, 1, 4});
         },
         {"binding 2 ('boxes') shape 2 x 2 x 4 (found 2 x 3 x 1 x 4)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cpu::EngineDesc desc = baseEngine(c.model, 2);
        c.edit(desc);
        desc.recorded = {qt::zeroOutputs(desc.bindings)};
        const std::string path = write(desc);
        try {
            switch (c.model) {
                case Model::kDetect:
                    DetectModel(path, 0.5f, 0.5f);
                    break;
                case Model::kClass:
                case Model::kVehicleClass:
                    ClassModel(path, c.model == Model::kVehicleClass, "");
                    break;
                case Model::kFeature:
                    FeatureModel{path};
                    break;
            }
            ADD_FAILURE() << "accepted";
        } catch (const QuarrowError& e) {
            EXPECT_EQ(e.path(), path);
            for (const std::string& s : c.said) {
                EXPECT_NE(std::string(e.what()).find(s), std::string::npos)
                    << "'" << s << "' not in: " << e.what();
            }
        }
    }
}

// A failed run must not report the previous image's boxes: that image gets an empty list.
TEST_F(ModelEngines, FailedDetectionRunGivesEmptyListsNotStaleBoxes) {
    cpu::EngineDesc desc = baseEngine(Model::kDetect, 2);
    desc.recorded = scriptedRuns(Model::kDetect, 2, 1);
    DetectModel model(write(desc), 0.5f, 0.45f);
    std::vector<std::vector<ObjBox>> out;
    model.predictPadding(images(2), out, 128);
    ASSERT_EQ(out.size(), 2u);
    ASSERT_EQ(out[0].size(), 1u);

    // Three images: the first run (two images) fails, the second runs.
    cpu::test::failNextExecute();
    {
        qt::CaptureStreams capture;  // the runtime's error line
        model.predictPadding(images(3), out, 128);
    }
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[0].empty());
    EXPECT_TRUE(out[1].empty());
    ASSERT_EQ(out[2].size(), 1u);
    EXPECT_EQ(out[2][0].x, 1);

    // A single image whose run fails: one empty list, then the batch's empty slot.
    cpu::test::failNextExecute();
    {
        qt::CaptureStreams capture;
        model.predictPadding(images(1), out, 128);
    }
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].empty());
    EXPECT_TRUE(out[1].empty());
}

}  // namespace
}  // namespace quarrow
