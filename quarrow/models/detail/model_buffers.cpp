/*
 * Carries a batch through a model that returns one float vector per image: sizes, buffers, input
 * packing and reading back. The counts from checkVectorModelGeometry are what allocateModelBuffers
 * expects. For square input, squareSources prepares the images and the flags that packAndUpload
 * then follows, and fetchScores comes after the engine run.
 */
#include <quarrow/models/detail/model_buffers.h>

#include <algorithm>
#include <limits>

#include <quarrow/models/detail/model_geometry.h>
#include <quarrow/models/quarrow_error.h>
#include <quarrow/platform/platform.h>

namespace quarrow {

VectorModelSizes checkVectorModelGeometry(int batch, int inputC, int inputH, int inputW,
                                          int outputC, int outputDim2, int outputDim3,
                                          const std::string& path) {
    // The error reports the dimension that is off, the second one first: 1 and 7 report 7, 5 and 7
    // report 5.
    requireGeometry(outputDim2 == 1 && outputDim3 == 1, "outputDim2 == 1 && outputDim3 == 1",
                    outputDim2 == 1 ? outputDim3 : outputDim2, path);
    requireGeometry(inputC == 3, "m_inputSizeC == 3", inputC, path);
    VectorModelSizes sizes;
    // With batch 2 and a 224 x 224 x 3 input, inputCount is 150528 and inputTotal 301056.
    sizes.inputCount = checkedFloatCount({inputH, inputW, inputC}, path);
    sizes.inputTotal = checkedFloatCount({batch, inputH, inputW, inputC}, path);
    sizes.outputTotal = checkedFloatCount({batch, outputC}, path);
    return sizes;
}

void allocateModelBuffers(size_t inputTotal, size_t outputTotal, float*& score, float*& scoreCuda,
                          float*& imageDataCuda, const std::string& path) {
    // The incoming pointers are overwritten without being freed, so they must not own a buffer on
    // entry.
    score = new float[outputTotal];
    // Null before the call, so that the cleanup below never reads an unset pointer.
    scoreCuda = nullptr;
    const cudaError_t scoreStatus = cudaMalloc((void**)&scoreCuda, outputTotal * sizeof(float));
    imageDataCuda = nullptr;
    const cudaError_t inputStatus = cudaMalloc((void**)&imageDataCuda, inputTotal * sizeof(float));
    // Without its buffers the engine would run on null bindings.
    if (scoreStatus != cudaSuccess || inputStatus != cudaSuccess) {
        releaseModelBuffers(score, scoreCuda, imageDataCuda);
        throw QuarrowError("cudaMalloc == cudaSuccess",
                           scoreStatus != cudaSuccess ? scoreStatus : inputStatus, path);
    }
}

// Nulling each pointer makes a second call do nothing.
void releaseModelBuffers(float*& score, float*& scoreCuda, float*& imageDataCuda) {
    if (score != nullptr) {
        delete[] score;
        score = nullptr;
    }
    if (scoreCuda != nullptr) {
        cudaFree(scoreCuda);
        scoreCuda = nullptr;
    }
    if (imageDataCuda != nullptr) {
        cudaFree(imageDataCuda);
        imageDataCuda = nullptr;
    }
}

// host is not resized here and must already hold count x inputCount floats.
void packAndUpload(FusedPreprocessor& preprocessor, const std::vector<cv::Mat>& imgs, size_t begin,
                   size_t count, const std::vector<char>* padded, int paddingValue,
                   const FusedPreprocessor::MeanSource& mean, size_t inputCount,
                   std::vector<float>& host, float* device) {
    for (size_t i = 0; i < count; ++i) {
        // k indexes imgs and padded, i the slot in host: with begin 8, image 9 goes to slot 1.
        const size_t k = begin + i;
        float* dst = host.data() + i * inputCount;
        if (padded != nullptr && (*padded)[k] != 0) {
            preprocessor.packPadded(imgs[k], paddingValue, dst, mean);
        } else {
            preprocessor.pack(imgs[k], dst, mean);
        }
    }
    // Slots from count on are not uploaded, so the device keeps its earlier contents there.
    cudaMemcpy(device, host.data(), count * inputCount * sizeof(float), cudaMemcpyHostToDevice);
}

void fetchScores(float* score, const float* scoreCuda, size_t total, int status) {
    cudaMemcpy(score, scoreCuda, total * sizeof(float), cudaMemcpyDeviceToHost);
    // The fill has to follow the copy, which would otherwise overwrite the NaN values.
    if (status != 0) {
        std::fill(score, score + total, std::numeric_limits<float>::quiet_NaN());
    }
}

std::vector<cv::Mat> squareSources(const std::vector<cv::Mat>& imgs, int paddingValue,
                                   std::vector<cv::Mat>& canvases, std::vector<char>& padded) {
    std::vector<cv::Mat> sources(imgs.size());
    padded.assign(imgs.size(), 0);
    // Never shrinks, so a smaller batch leaves the other canvases for reuse.
    if (canvases.size() < imgs.size()) {
        canvases.resize(imgs.size());
    }
    for (size_t i = 0; i < imgs.size(); ++i) {
        if (FusedPreprocessor::padsInPlace(imgs[i])) {
            sources[i] = imgs[i];
            padded[i] = 1;
        } else {
            FusedPreprocessor::padToSquare(imgs[i], paddingValue, canvases[i]);
            // Shares pixels with the canvas: refilling canvases can change images returned
            // earlier.
            sources[i] = canvases[i];
        }
    }
    return sources;
}

}  // namespace quarrow
