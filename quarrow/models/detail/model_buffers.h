#pragma once

// Steps ClassModel and FeatureModel share: sizing from one-vector-per-image bindings,
// the three score/input buffers, packing and uploading a batch, reading the scores back,
// and the square canvases of predictPadding. Internal to the library.

#include <cstddef>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <quarrow/models/detail/fused_preprocessor.h>

namespace quarrow {

// Float counts of a model whose output is one vector of outputC floats per image.
struct VectorModelSizes {
    size_t inputCount = 0;   // one image's input
    size_t inputTotal = 0;   // batch x one image's input
    size_t outputTotal = 0;  // batch x outputC
};

// Checks the binding shapes before anything is sized from them: the output's trailing
// dimensions must be 1 (or the engine would write past the output buffer) and the input
// must have three channels. Throws QuarrowError naming the engine at path.
VectorModelSizes checkVectorModelGeometry(int batch, int inputC, int inputH, int inputW,
                                          int outputC, int outputDim2, int outputDim3,
                                          const std::string& path);

// Host scores (array new), device scores and device input. When a device allocation
// fails, releases all three and throws QuarrowError naming path: a throwing constructor
// does not run its destructor.
void allocateModelBuffers(size_t inputTotal, size_t outputTotal, float*& score, float*& scoreCuda,
                          float*& imageDataCuda, const std::string& path);
// Frees what is set and nulls it.
void releaseModelBuffers(float*& score, float*& scoreCuda, float*& imageDataCuda);

// Packs imgs[begin, begin + count) one after another into host, then copies them to
// device. padded[k] set: imgs[k] goes through packPadded.
void packAndUpload(FusedPreprocessor& preprocessor, const std::vector<cv::Mat>& imgs, size_t begin,
                   size_t count, const std::vector<char>* padded, int paddingValue,
                   const FusedPreprocessor::MeanSource& mean, size_t inputCount,
                   std::vector<float>& host, float* device);

// Copies total scores back; after a failed run (status not 0) they are quiet NaN, since
// the buffer still holds the previous run's output.
void fetchScores(float* score, const float* scoreCuda, size_t total, int status);

// Images that could fail on the canvas get it now, so that a failure leaves before the
// first run; the others are marked in padded to be padded in place while preprocessing.
// Returns the images to preprocess; canvases grows to imgs.size() and is kept by the caller.
std::vector<cv::Mat> squareSources(const std::vector<cv::Mat>& imgs, int paddingValue,
                                   std::vector<cv::Mat>& canvases, std::vector<char>& padded);

}  // namespace quarrow
