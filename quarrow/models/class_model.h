#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <quarrow/export.h>
#include <quarrow/models/base_model.h>
#include <quarrow/models/detail/fused_preprocessor.h>

namespace quarrow {

// Runs one image-classification network and returns one score vector per image, its
// entries shifted to be positive when needed and divided by their sum (no softmax).
//
// isVehicle true: planar CHW input without batch dimension (batch 1), images used in the
// order given, optional mean image. isVehicle false: interleaved HWC input with the batch
// read from the engine, images converted from BGR to RGB, no mean image.
//
// One instance serves one thread at a time; construction throws QuarrowError when the
// engine cannot be loaded or its bindings do not have the expected shape.
class QUARROW_EXPORT ClassModel : public BaseModel {
  public:
    ClassModel(const std::string& modelPath, bool isVehicle, std::string meanfile);
    ~ClassModel() override;

    // One score vector of m_outputSizeC entries per image, in input order. Lists longer
    // than the engine's batch run as successive batches; an empty list runs nothing, since
    // the engine rejects a batch of 0. An image OpenCV cannot convert raises its
    // cv::Exception; if the engine run fails, that run's vectors are NaN.
    std::vector<std::vector<float>> predictNoPadding(std::vector<cv::Mat> imgs);
    // Centres each image on a square 8-bit canvas of side max(rows, cols) first; the
    // padding carries paddingValue (saturated) in the first channel and 0 in the other two.
    // An image the canvas cannot take (not three channels, empty) raises cv::Exception
    // before any run.
    std::vector<std::vector<float>> predictPadding(std::vector<cv::Mat> imgs, int paddingValue);

    // The number of classes the engine scores (the length of each score vector).
    int classCount() const { return m_outputSizeC; }

  private:
    // Reads the engine's binding shapes; the output's trailing dimensions go to the
    // arguments (1 when absent).
    int setSize(int& outputDim2, int& outputDim3);
    // Preprocesses, uploads and runs imgs[begin, begin + count) as one batch; returns the
    // runner's status.
    int extractFeature(const std::vector<cv::Mat>& imgs, size_t begin, int count,
                       const std::vector<char>* padded, int paddingValue);
    // The first n images of imgs in runs of at most m_batch.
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
    bool isVehicleModel = false;

    size_t m_inputCount = 0;  // floats of one image's input
    // Kept between calls: the host input of one batch, the square canvases of images
    // that cannot be padded in place, and the preprocessing scratch.
    std::vector<float> m_imageData;
    std::vector<cv::Mat> m_canvases;
    FusedPreprocessor m_preprocessor;
};

}  // namespace quarrow
