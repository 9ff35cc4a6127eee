// Plates read through batch engines: data/demo/batch4 holds the demo plate and character
// networks with a dynamic batch of 1 to 4. Reading a whole frame's crops in batches must
// give, to the bit, what the batch-1 engines give one image at a time, in fewer runs.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <quarrow/models/vehicle_plate_detector.h>
#include <quarrow/platform/cpu/test_control.h>
#include <tasks.h>

namespace quarrow {
namespace {

const std::string kDemo = QUARROW_DEMO_DIR;
const std::string kBatch = kDemo + "/batch4";

std::vector<cv::Mat> scenes() {
    std::vector<cv::Mat> out;
    for (int i = 1; i <= 16; ++i) {
        const std::string path =
            kDemo + "/scene_" + (i < 10 ? "0" : "") + std::to_string(i) + ".jpg";
        cv::Mat m = cv::imread(path, cv::IMREAD_COLOR);
        if (m.empty()) {
            ADD_FAILURE() << "cannot read " << path;
            continue;
        }
        out.push_back(m);
    }
    return out;
}

uint32_t bits(float f) {
    uint32_t b = 0;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

void expectSameBox(const ObjBox& a, const ObjBox& b) {
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(bits(a.score), bits(b.score));
    EXPECT_EQ(a.class_, b.class_);
    EXPECT_EQ(a.label, b.label);
}

void expectSamePlates(const std::vector<Plate>& a, const std::vector<Plate>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t k = 0; k < a.size(); ++k) {
        SCOPED_TRACE("plate " + std::to_string(k));
        EXPECT_EQ(a[k].x, b[k].x);
        EXPECT_EQ(a[k].y, b[k].y);
        EXPECT_EQ(a[k].width, b[k].width);
        EXPECT_EQ(a[k].height, b[k].height);
        EXPECT_EQ(a[k].color, b[k].color);
        EXPECT_EQ(a[k].text, b[k].text);
        expectSameBox(a[k].box, b[k].box);
        EXPECT_EQ(bits(a[k].score), bits(b[k].score));
        ASSERT_EQ(a[k].charScores.size(), b[k].charScores.size());
        for (size_t c = 0; c < a[k].charScores.size(); ++c) {
            EXPECT_EQ(bits(a[k].charScores[c]), bits(b[k].charScores[c]));
        }
        EXPECT_EQ(a[k].valid, b[k].valid);
        ASSERT_EQ(a[k].candidates.size(), b[k].candidates.size());
        for (size_t c = 0; c < a[k].candidates.size(); ++c) {
            EXPECT_EQ(a[k].candidates[c].text, b[k].candidates[c].text);
            EXPECT_EQ(bits(a[k].candidates[c].score), bits(b[k].candidates[c].score));
            EXPECT_EQ(a[k].candidates[c].valid, b[k].candidates[c].valid);
        }
    }
}

// Runs a batch of n makes: ceil(n / 4).
long runsAtBatch4(long n) {
    return (n + 3) / 4;
}

// Whole scenes as the images, with empty ones among them (skipped by the engines, so the
// lists must still land on the right images): one call to the batch reader against one
// call per image to the batch-1 reader, for each way of reading.
TEST(PlateBatches, OneCallEqualsOneImageAtATime) {
    const std::vector<cv::Mat> all = scenes();
    ASSERT_EQ(all.size(), 16u);
    std::vector<cv::Mat> images{cv::Mat()};
    for (size_t i = 0; i < all.size(); ++i) {
        images.push_back(all[i]);
        if (i == 4) {
            images.push_back(cv::Mat());
        }
    }
    struct Case {
        const char* name;
        bool onlyOne;
        PlateReadOptions options;
    };
    PlateReadOptions twoRows;
    twoRows.twoRows = true;
    PlateReadOptions candidates;
    candidates.candidates = 3;
    for (const Case& c :
         {Case{"default", false, {}}, Case{"only one", true, {}}, Case{"two rows", false, twoRows},
          Case{"candidates", false, candidates}}) {
        SCOPED_TRACE(c.name);
        VehiclePlateDetector single(kDemo + "/plate.engine", kDemo + "/char.engine", 0.4f, 0.3f,
                                    0.25f, 0.3f, c.options);
        VehiclePlateDetector batched(kBatch + "/plate.engine", kBatch + "/char.engine", 0.4f, 0.3f,
                                     0.25f, 0.3f, c.options);
        std::vector<std::vector<Plate>> expected;
        for (cv::Mat& img : images) {
            std::vector<cv::Mat> one{img};
            std::vector<std::vector<Plate>> got;
            single.detect(one, got, c.onlyOne);
            ASSERT_EQ(got.size(), 1u);
            expected.push_back(got[0]);
        }
        std::vector<std::vector<Plate>> got;
        const long before = cpu::test::executeCount();
        batched.detect(images, got, c.onlyOne);
        const long runs = cpu::test::executeCount() - before;

        ASSERT_EQ(got.size(), images.size());
        long plates = 0;
        for (size_t i = 0; i < images.size(); ++i) {
            SCOPED_TRACE("image " + std::to_string(i));
            expectSamePlates(got[i], expected[i]);
            plates += static_cast<long>(expected[i].size());
        }
        EXPECT_GT(plates, 4);  // more than one run of crops
        // The 16 scenes in 4 plate runs, then every crop of every scene in runs of 4.
        EXPECT_EQ(runs, runsAtBatch4(16) + runsAtBatch4(plates));
    }
}

TEST(PlateBatches, NoImagesOrOnlyEmptyOnesRunNothing) {
    VehiclePlateDetector batched(kBatch + "/plate.engine", kBatch + "/char.engine", 0.4f, 0.3f,
                                 0.25f, 0.3f);
    for (size_t n : {size_t(0), size_t(3)}) {
        std::vector<cv::Mat> images(n);
        std::vector<std::vector<Plate>> got(2, std::vector<Plate>(1));
        const long before = cpu::test::executeCount();
        batched.detect(images, got, false);
        EXPECT_EQ(cpu::test::executeCount(), before);
        ASSERT_EQ(got.size(), n);
        for (const auto& list : got) {
            EXPECT_TRUE(list.empty());
        }
    }
}

// The analysis chain, frame by frame as the tool runs it: the same records with the
// batch engines as with the batch-1 ones, and per frame the plate stage's runs drop from
// one per vehicle crop plus one per plate to those counts in runs of 4.
TEST(PlateBatches, AnalyzeChainReadsAFramesPlatesInBatches) {
    cli::AnalyzeEngines engines;
    engines.engineDir = kDemo;
    cli::AnalyzeOptions single;
    ASSERT_TRUE(cli::resolveAnalyzeEngines(engines, single).empty());
    ASSERT_TRUE(single.plates);
    engines.plate = kBatch + "/plate.engine";
    engines.chars = kBatch + "/char.engine";
    cli::AnalyzeOptions batched;
    ASSERT_TRUE(cli::resolveAnalyzeEngines(engines, batched).empty());
    const std::unique_ptr<cli::ImageTask> a = cli::makeAnalyzeTask(single);
    const std::unique_ptr<cli::ImageTask> b = cli::makeAnalyzeTask(batched);

    long framesWithSeveralVehicles = 0;
    for (cv::Mat& scene : scenes()) {
        std::vector<cv::Mat> frame{scene};
        std::vector<cli::json> expected, got;
        long before = cpu::test::executeCount();
        a->run(frame, expected);
        const long runsSingle = cpu::test::executeCount() - before;
        before = cpu::test::executeCount();
        b->run(frame, got);
        const long runsBatched = cpu::test::executeCount() - before;
        ASSERT_EQ(expected.size(), 1u);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].dump(), expected[0].dump());

        long crops = 0, plates = 0;
        for (const cli::json& v : expected[0]) {
            if (cli::grownBox(v, single.plateMargin, scene.size()).area() > 0) {
                ++crops;
            }
            plates += static_cast<long>(v.at("plates").size());
        }
        framesWithSeveralVehicles += crops > 1 ? 1 : 0;
        EXPECT_EQ(runsSingle - runsBatched,
                  crops + plates - runsAtBatch4(crops) - runsAtBatch4(plates));
    }
    EXPECT_GT(framesWithSeveralVehicles, 0);
}

}  // namespace
}  // namespace quarrow
