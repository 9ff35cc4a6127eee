#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <quarrow/export.h>
#include <quarrow/models/base_model.h>
#include <quarrow/models/detail/fused_preprocessor.h>

namespace quarrow {

// Serialises the preprocessing, upload and engine run of every feature model in the
// process. Never held together with mtx.
QUARROW_EXPORT extern std::mutex mtx_feature;

// Runs one feature-embedding network: planar CHW input, images in the channel order they
// arrive in (B, G, R planes), no mean image, raw outputs without any normalisation.
//
// One instance serves one thread at a time; instances on different threads share only
// mtx_feature. Construction throws QuarrowError when the engine cannot be loaded or its
// bindings do not have the expected shape.
class QUARROW_EXPORT FeatureModel : public BaseModel {
  public:
    explicit FeatureModel(const std::string& modelPath);
    ~FeatureModel() override;

    // The engine always runs over its full batch m_batch. The images go in successive
    // runs of at most m_batch, and every run contributes m_batch rows of m_outputSizeC
    // floats: row k belongs to image k, the rows after the last image carry no meaning.
    // An empty list still makes one run (m_batch rows). When a run fails (an image that
    // cannot be preprocessed, a failed engine run), "errcode : " and a non-zero status go
    // to standard output and that run's rows are quiet NaN, so no distance to them passes
    // a threshold.
    std::vector<std::vector<float>> predictNoPadding(std::vector<cv::Mat> imgs);
    // Pads each image to a square canvas as ClassModel::predictPadding does, then runs
    // predictNoPadding. An image that cannot be put on the canvas raises cv::Exception.
    std::vector<std::vector<float>> predictPadding(std::vector<cv::Mat> imgs, int paddingValue);

    // The length of one feature vector.
    int featureSize() const { return m_outputSizeC; }

  private:
    int setSize(int& outputDim2, int& outputDim3);
    // Preprocesses, uploads and runs imgs[begin, begin + count) over the full batch;
    // returns the runner's status. Called under mtx_feature.
    int extractFeature(const std::vector<cv::Mat>& imgs, size_t begin, size_t count,
                       const std::vector<char>* padded, int paddingValue);
    // The first n images of imgs in runs of at most m_batch, m_batch rows per run.
    // padded[i] set: imgs[i] goes through FusedPreprocessor::packPadded.
    std::vector<std::vector<float>> predictBatches(const std::vector<cv::Mat>& imgs,
                                                   const std::vector<char>* padded,
                                                   int paddingValue);

    void releaseBuffers();

    int m_outputSizeC = 0;
    float* m_scoreCuda = nullptr;      // device, m_batch x m_outputSizeC
    float* m_score = nullptr;          // host, same size; array new
    float* m_imageDataCuda = nullptr;  // device, m_batch x one image's input
    CudaPredictor m_predictor;

    size_t m_inputCount = 0;  // floats of one image's input
    // Kept between calls: the host input of one batch, the square canvases of images
    // that cannot be padded in place, and the preprocessing scratch.
    std::vector<float> m_imageData;
    std::vector<cv::Mat> m_canvases;
    FusedPreprocessor m_preprocessor;
};

}  // namespace quarrow
