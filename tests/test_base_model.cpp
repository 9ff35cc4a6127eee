#include <quarrow/models/base_model.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "support/capture_streams.h"
#include "support/engine_builders.h"

namespace {

using quarrow::CHW;
using quarrow::HWC;
using quarrow::NetworkInputType;
using quarrow::test::CaptureStreams;
using quarrow::test::TempDir;

const char kMismatch[] = "Mismatch between ppm mean image resolution and network resolution \n";

// BaseModel with the geometry a derived model would read from its engine.
class TestModel : public quarrow::BaseModel {
  public:
    TestModel(NetworkInputType type, int w, int h, int c = 3, std::string meanFile = "")
        : BaseModel(type, std::move(meanFile)) {
        m_inputSizeW = w;
        m_inputSizeH = h;
        m_inputSizeC = c;
        m_batch = 1;
    }
    using BaseModel::imageResize;
    const float* mean() const { return m_meanFileData; }
};

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string p6(int w, int h, const std::string& samples) {
    return "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + samples;
}

// An h x w 8-bit BGR image whose sample (row, col, k) is row * 100 + col * 10 + k.
cv::Mat numbered(int h, int w) {
    cv::Mat img(h, w, CV_8UC3);
    for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
            for (int k = 0; k < 3; ++k) {
                img.at<cv::Vec3b>(row, col)[k] = static_cast<uchar>(row * 100 + col * 10 + k);
            }
        }
    }
    return img;
}

std::vector<float> preprocess(quarrow::BaseModel& model, cv::Mat img) {
    std::vector<float> data;
    model.imagePreprocess(img, data);
    return data;
}

TEST(BaseModel, LayoutsOfAnImageAtNetworkSize) {
    const int h = 2, w = 3;
    cv::Mat img = numbered(h, w);
    TestModel hwc(HWC, w, h);
    TestModel chw(CHW, w, h);
    const std::vector<float> interleaved = preprocess(hwc, img);
    const std::vector<float> planar = preprocess(chw, img);
    ASSERT_EQ(interleaved.size(), 18u);
    ASSERT_EQ(planar.size(), 18u);
    // The first pixel: HWC at 0, 1, 2; CHW at 0, w * h, 2 * w * h; channel order unchanged.
    EXPECT_EQ(interleaved[0], 0.0f);
    EXPECT_EQ(interleaved[1], 1.0f);
    EXPECT_EQ(interleaved[2], 2.0f);
    EXPECT_EQ(planar[0], 0.0f);
    EXPECT_EQ(planar[6], 1.0f);
    EXPECT_EQ(planar[12], 2.0f);
    for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
            for (int k = 0; k < 3; ++k) {
                const float value = static_cast<float>(row * 100 + col * 10 + k);
                EXPECT_EQ(interleaved[(row * w + col) * 3 + k], value);
                EXPECT_EQ(planar[w * h * k + row * w + col], value);
            }
        }
    }
}

// A non-square network with another image size: the values are OpenCV's bilinear stretch
// of the float image to width x height, bit for bit, in either layout.
TEST(BaseModel, StretchesToNetworkWidthAndHeight) {
    const int w = 5, h = 3;
    cv::Mat img(4, 7, CV_8UC3);
    cv::RNG rng(7);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    cv::Mat asFloat, expected;
    img.convertTo(asFloat, CV_32FC3);
    cv::resize(asFloat, expected, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);

    TestModel hwc(HWC, w, h);
    TestModel chw(CHW, w, h);
    const std::vector<float> interleaved = preprocess(hwc, img);
    const std::vector<float> planar = preprocess(chw, img);
    ASSERT_EQ(interleaved.size(), static_cast<size_t>(w * h * 3));
    ASSERT_EQ(planar.size(), static_cast<size_t>(w * h * 3));
    for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
            for (int k = 0; k < 3; ++k) {
                const float value = expected.at<cv::Vec3f>(row, col)[k];
                EXPECT_EQ(interleaved[(row * w + col) * 3 + k], value);
                EXPECT_EQ(planar[w * h * k + row * w + col], value);
            }
        }
    }
}

TEST(BaseModel, SameSizeImagePassesThroughUnchangedForEveryDepth) {
    cv::Mat img8(3, 4, CV_8UC3), img16(3, 4, CV_16UC3), img32(3, 4, CV_32FC3);
    cv::RNG rng(11);
    rng.fill(img8, cv::RNG::UNIFORM, 0, 256);
    rng.fill(img16, cv::RNG::UNIFORM, 0, 65536);
    rng.fill(img32, cv::RNG::UNIFORM, -1000.0, 1000.0);
    for (const cv::Mat& img : {img8, img16, img32}) {
        SCOPED_TRACE(img.depth());
        cv::Mat asFloat;
        img.convertTo(asFloat, CV_32F);
        const cv::Mat before = img.clone();
        TestModel hwc(HWC, 4, 3);
        const std::vector<float> data = preprocess(hwc, img);
        ASSERT_EQ(data.size(), 36u);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), asFloat.ptr<float>(0)));
        EXPECT_EQ(cv::norm(img, before, cv::NORM_INF), 0.0);  // the caller's pixels stay
    }
}

TEST(BaseModel, GrayImageExpandsToThreeEqualChannels) {
    cv::Mat gray(3, 4, CV_8UC1);
    cv::RNG rng(3);
    rng.fill(gray, cv::RNG::UNIFORM, 0, 256);
    cv::Mat bgr;
    cv::cvtColor(gray, bgr, cv::COLOR_GRAY2BGR);
    for (NetworkInputType type : {HWC, CHW}) {
        SCOPED_TRACE(type);
        TestModel model(type, 6, 5);
        const std::vector<float> fromGray = preprocess(model, gray);
        EXPECT_EQ(fromGray.size(), 6u * 5u * 3u);
        EXPECT_EQ(fromGray, preprocess(model, bgr));
    }
    TestModel hwc(HWC, 4, 3);
    const std::vector<float> data = preprocess(hwc, gray);
    for (size_t i = 0; i < data.size(); i += 3) {
        EXPECT_EQ(data[i], data[i + 1]);
        EXPECT_EQ(data[i], data[i + 2]);
    }
}

TEST(BaseModel, AppendsEachImageAfterThePrevious) {
    cv::Mat first = numbered(2, 3);
    cv::Mat second = first + cv::Scalar::all(50);
    for (NetworkInputType type : {HWC, CHW}) {
        SCOPED_TRACE(type);
        TestModel model(type, 3, 2);
        std::vector<float> batch = {-7.0f};
        model.imagePreprocess(first, batch);
        model.imagePreprocess(second, batch);
        std::vector<float> expected = {-7.0f};
        const std::vector<float> a = preprocess(model, first);
        const std::vector<float> b = preprocess(model, second);
        expected.insert(expected.end(), a.begin(), a.end());
        expected.insert(expected.end(), b.begin(), b.end());
        EXPECT_EQ(batch, expected);
    }
}

TEST(BaseModel, NonContiguousViewGivesTheViewsValues) {
    cv::Mat big = numbered(6, 8);
    cv::Mat view = big(cv::Rect(2, 1, 3, 2));
    ASSERT_FALSE(view.isContinuous());
    for (NetworkInputType type : {HWC, CHW}) {
        TestModel model(type, 3, 2);
        EXPECT_EQ(preprocess(model, view), preprocess(model, view.clone()));
    }
}

TEST(BaseModel, ChannelCounts) {
    cv::Mat bgra(2, 3, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    cv::Mat twoChannels(2, 3, CV_8UC2, cv::Scalar(1, 2));
    // HWC passes every channel through.
    TestModel hwc(HWC, 3, 2);
    const std::vector<float> data = preprocess(hwc, bgra);
    ASSERT_EQ(data.size(), 24u);
    EXPECT_EQ(std::vector<float>(data.begin(), data.begin() + 4), (std::vector<float>{1, 2, 3, 4}));
    // The planar layout reads exactly three channels per pixel and refuses anything else.
    TestModel chw(CHW, 3, 2);
    std::vector<float> out = {5.0f};
    EXPECT_THROW(chw.imagePreprocess(bgra, out), cv::Exception);
    EXPECT_THROW(chw.imagePreprocess(twoChannels, out), cv::Exception);
    EXPECT_EQ(out, std::vector<float>{5.0f});
    // An empty image counts as gray and the colour conversion refuses it.
    cv::Mat empty;
    EXPECT_THROW(hwc.imagePreprocess(empty, out), cv::Exception);
    EXPECT_THROW(chw.imagePreprocess(empty, out), cv::Exception);
}

TEST(BaseModel, GetInputSizeWritesWidthThenHeight) {
    TestModel model(HWC, 640, 384);
    int w = 0, h = 0;
    EXPECT_EQ(model.getInputSize(w, h), 0);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 384);
}

// Mean image: subtracted at the same pixel and channel in the planar layout only.
class MeanImage : public ::testing::Test {
  protected:
    static constexpr int kW = 3, kH = 2;

    std::string writeMean(const std::string& name, const std::string& bytes) {
        const std::string path = dir.file(name);
        writeFile(path, bytes);
        return path;
    }
    // Samples (row, col, k) = 1 + row * 9 + col * 3 + k, interleaved.
    static std::string meanSamples() {
        std::string samples;
        for (int i = 0; i < kW * kH * 3; ++i) {
            samples.push_back(static_cast<char>(1 + i));
        }
        return samples;
    }

    TempDir dir;
};

TEST_F(MeanImage, SubtractedInThePlanarLayoutAndLoadedOnce) {
    const std::string path = writeMean("mean.ppm", p6(kW, kH, meanSamples()));
    TestModel model(CHW, kW, kH, 3, path);
    cv::Mat img = numbered(kH, kW);
    CaptureStreams capture;
    const std::vector<float> data = preprocess(model, img);
    ASSERT_NE(model.mean(), nullptr);
    for (int row = 0; row < kH; ++row) {
        for (int col = 0; col < kW; ++col) {
            for (int k = 0; k < 3; ++k) {
                const float pixel = static_cast<float>(row * 100 + col * 10 + k);
                const float mean = static_cast<float>(1 + row * kW * 3 + col * 3 + k);
                EXPECT_EQ(data[kW * kH * k + row * kW + col], pixel - mean);
            }
        }
    }
    // Never read again: the file may go, and an explicit load reports nothing new.
    std::filesystem::remove(path);
    EXPECT_FALSE(model.readMeanImageFile());
    EXPECT_EQ(preprocess(model, img), data);
    EXPECT_EQ(capture.combined(), "");
}

TEST_F(MeanImage, ExplicitLoadReturnsTrueOnlyOnce) {
    const std::string path = writeMean("mean.ppm", p6(kW, kH, meanSamples()));
    TestModel model(CHW, kW, kH, 3, path);
    EXPECT_TRUE(model.readMeanImageFile());
    EXPECT_FALSE(model.readMeanImageFile());
    EXPECT_EQ(model.mean()[0], 1.0f);
    EXPECT_EQ(model.mean()[17], 18.0f);
}

TEST_F(MeanImage, IgnoredInTheInterleavedLayout) {
    const std::string path = writeMean("mean.ppm", p6(kW, kH, meanSamples()));
    TestModel model(HWC, kW, kH, 3, path);
    cv::Mat img = numbered(kH, kW);
    TestModel plain(HWC, kW, kH);
    EXPECT_EQ(preprocess(model, img), preprocess(plain, img));
    EXPECT_EQ(model.mean(), nullptr);  // the file is not even read
}

TEST_F(MeanImage, NoMeanFileMeansNoSubtractionAndNoMessage) {
    TestModel model(CHW, kW, kH);
    cv::Mat img = numbered(kH, kW);
    CaptureStreams capture;
    const std::vector<float> data = preprocess(model, img);
    EXPECT_FALSE(model.readMeanImageFile());
    EXPECT_EQ(data[0], 0.0f);
    EXPECT_EQ(data[kW * kH * 2 + kW * kH - 1], 122.0f);  // last pixel, channel 2
    EXPECT_EQ(capture.combined(), "");
}

TEST_F(MeanImage, ResolutionMismatchIsReportedOncePerImage) {
    const std::string path = writeMean("mean.ppm", p6(kW + 1, kH, meanSamples() + "abcdef"));
    TestModel model(CHW, kW, kH, 3, path);
    TestModel plain(CHW, kW, kH);
    cv::Mat img = numbered(kH, kW);
    CaptureStreams capture;
    std::vector<float> batch;
    for (int i = 0; i < 3; ++i) {
        model.imagePreprocess(img, batch);
    }
    EXPECT_EQ(capture.err(), std::string(kMismatch) + kMismatch + kMismatch);
    EXPECT_EQ(capture.out(), "");
    EXPECT_EQ(model.mean(), nullptr);
    const std::vector<float> unchanged = preprocess(plain, img);
    EXPECT_EQ(std::vector<float>(batch.begin(), batch.begin() + 18), unchanged);
}

TEST_F(MeanImage, PlainTextSamplesAreRead) {
    // Any whitespace separates samples; max is not interpreted.
    std::string text = "P3\n3 2\n255\n";
    for (int i = 0; i < kW * kH * 3; ++i) {
        text += std::to_string(200 + i % 7) + (i % 4 == 3 ? "\n" : (i % 2 ? "\t" : "  "));
    }
    const std::string path = writeMean("plain.ppm", text);
    TestModel model(CHW, kW, kH, 3, path);
    ASSERT_TRUE(model.readMeanImageFile());
    for (int i = 0; i < kW * kH * 3; ++i) {
        EXPECT_EQ(model.mean()[i], static_cast<float>(200 + i % 7));
    }
}

// Files that must be ignored without a read past their end. The mismatch message comes
// only from a dimension the header holds: a field that is not a number reads as 0.
TEST_F(MeanImage, BadFilesAreIgnored) {
    const std::string good = p6(kW, kH, meanSamples());
    struct Case {
        const char* name;
        std::string bytes;
        bool mismatch;
    };
    std::vector<Case> cases = {
        {"wrong magic", "P5" + good.substr(2), false},
        {"wrong magic, wrong width", "P5\n4 2\n255\n" + meanSamples(), false},
        {"magic only", "P6", false},
        {"short samples", good.substr(0, good.size() - 1), false},
        {"no separator", "P6\n3 2\n255", false},
        {"width not a number", "P6\nx 2\n255\n" + meanSamples(), true},
        {"height not a number", "P6\n3 x\n255\n" + meanSamples(), true},
        {"other width, header ends", "P6\n4", true},
        {"other height, header ends", "P6\n3 5", true},
        {"plain sample above 255", "P3 3 2 255\n1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 256\n", false},
        {"plain sample not a number", "P3 3 2 255\n1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 x\n", false},
        {"plain too few samples", "P3 3 2 255\n1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n", false},
    };
    // The valid file truncated after every byte.
    for (size_t n = 0; n < good.size(); ++n) {
        cases.push_back({"truncated", good.substr(0, n), false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + std::to_string(c.bytes.size()) + " bytes");
        const std::string path = writeMean("bad.ppm", c.bytes);
        TestModel model(CHW, kW, kH, 3, path);
        CaptureStreams capture;
        EXPECT_FALSE(model.readMeanImageFile());
        EXPECT_EQ(model.mean(), nullptr);
        cv::Mat img = numbered(kH, kW);
        EXPECT_EQ(preprocess(model, img)[17], 122.0f);  // no subtraction
        EXPECT_EQ(capture.err(), c.mismatch ? std::string(kMismatch) + kMismatch : "");
        EXPECT_EQ(capture.out(), "");
    }
    // Files that cannot be read as such: missing, a directory, a device without an end.
    for (const std::string& path :
         {dir.file("does-not-exist.ppm"), dir.path(), std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        TestModel model(CHW, kW, kH, 3, path);
        CaptureStreams capture;
        EXPECT_FALSE(model.readMeanImageFile());
        EXPECT_EQ(capture.combined(), "");
    }
}

TEST_F(MeanImage, HugeDimensionsAreRejectedWithoutAllocating) {
    {
        // Differs from the network: the mismatch message, nothing read.
        const std::string path = writeMean("huge.ppm", "P6\n4000000000 4000000000\n255\nabc");
        TestModel model(CHW, kW, kH, 3, path);
        CaptureStreams capture;
        EXPECT_FALSE(model.readMeanImageFile());
        EXPECT_EQ(capture.err(), kMismatch);
    }
    struct Geometry {
        int w, h, c;
    };
    // Matching geometries whose sample count overflows an int, or that the short file
    // cannot hold (a 6.4 GB buffer would be needed for the second).
    for (const Geometry& g :
         {Geometry{50000, 50000, 3}, Geometry{40000, 40000, 1}, Geometry{65535, 65535, 65535}}) {
        SCOPED_TRACE(g.w);
        const std::string path = writeMean(
            "huge.ppm", "P6\n" + std::to_string(g.w) + " " + std::to_string(g.h) + "\n255\nabc");
        TestModel model(CHW, g.w, g.h, g.c, path);
        CaptureStreams capture;
        EXPECT_FALSE(model.readMeanImageFile());
        EXPECT_EQ(model.mean(), nullptr);
        EXPECT_EQ(capture.combined(), "");
    }
}

// A mean image of a one-channel geometry holds a third of what the planar layout reads
// per image: it is not applied rather than read past its end.
TEST_F(MeanImage, MeanSmallerThanThePlanarInputIsNotApplied) {
    const std::string path = writeMean("gray.ppm", p6(kW, kH, meanSamples().substr(0, 6)));
    TestModel model(CHW, kW, kH, 1, path);
    cv::Mat img = numbered(kH, kW);
    const std::vector<float> data = preprocess(model, img);
    ASSERT_NE(model.mean(), nullptr);
    TestModel plain(CHW, kW, kH, 1);
    EXPECT_EQ(data, preprocess(plain, img));
}

}  // namespace
