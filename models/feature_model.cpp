#include <quarrow/models/feature_model.h>

#include <algorithm>
#include <iostream>
#include <limits>

#include <quarrow/models/fused_preprocessor.h>
#include <quarrow/models/model_geometry.h>
#include <quarrow/models/quarrow_error.h>

namespace quarrow {

std::mutex mtx_feature;

namespace {

// Status printed for a run whose preprocessing or engine call threw.
constexpr int kRunThrew = -1;

}  // namespace

FeatureModel::FeatureModel(const std::string& modelPath)
    : BaseModel(CHW, ""), m_preprocessor(0, 0, CHW, false) {
    int ret = m_predictor.init(modelPath, 0, false);
    if (ret != 0) {
        throw QuarrowError("ret == 0", ret, modelPath);
    }
    int outputDim2 = 0;
    int outputDim3 = 0;
    setSize(outputDim2, outputDim3);

    // Everything below is sized from the engine file: check before allocating.
    requireGeometry(outputDim2 == 1 && outputDim3 == 1, "outputDim2 == 1 && outputDim3 == 1",
                    outputDim2 == 1 ? outputDim3 : outputDim2, modelPath);
    requireGeometry(m_inputSizeC == 3, "m_inputSizeC == 3", m_inputSizeC, modelPath);
    m_inputCount = checkedFloatCount({m_inputSizeH, m_inputSizeW, m_inputSizeC}, modelPath);
    const size_t inputTotal =
        checkedFloatCount({m_batch, m_inputSizeH, m_inputSizeW, m_inputSizeC}, modelPath);
    const size_t outputTotal = checkedFloatCount({m_batch, m_outputSizeC}, modelPath);

    m_imageData.resize(inputTotal);
    m_preprocessor = FusedPreprocessor(m_inputSizeW, m_inputSizeH, CHW, false);
    m_score = new float[outputTotal];
    m_scoreCuda = nullptr;
    const cudaError_t scoreStatus = cudaMalloc((void**)&m_scoreCuda, outputTotal * sizeof(float));
    m_imageDataCuda = nullptr;
    const cudaError_t inputStatus =
        cudaMalloc((void**)&m_imageDataCuda, inputTotal * sizeof(float));
    // Without its buffers the engine would run on null bindings; the destructor does not
    // run for a throwing constructor, so release here.
    if (scoreStatus != cudaSuccess || inputStatus != cudaSuccess) {
        releaseBuffers();
        throw QuarrowError("cudaMalloc == cudaSuccess",
                           scoreStatus != cudaSuccess ? scoreStatus : inputStatus, modelPath);
    }
}

FeatureModel::~FeatureModel() {
    releaseBuffers();
}

void FeatureModel::releaseBuffers() {
    if (m_score != nullptr) {
        delete[] m_score;
        m_score = nullptr;
    }
    if (m_scoreCuda != nullptr) {
        cudaFree(m_scoreCuda);
        m_scoreCuda = nullptr;
    }
    if (m_imageDataCuda != nullptr) {
        cudaFree(m_imageDataCuda);
        m_imageDataCuda = nullptr;
    }
}

int FeatureModel::setSize(int& outputDim2, int& outputDim3) {
    m_predictor.getSize(m_batch, m_inputSizeC, m_inputSizeH, m_inputSizeW, m_outputSizeC,
                        outputDim2, outputDim3, m_inputType);
    return 0;
}

int FeatureModel::extractFeature(const std::vector<cv::Mat>& imgs, size_t begin, size_t count,
                                 const std::vector<char>* padded, int paddingValue) {
    // No mean image: the feature model's mean-file path is always empty.
    for (size_t i = 0; i < count; ++i) {
        const size_t k = begin + i;
        float* dst = m_imageData.data() + i * m_inputCount;
        if (padded != nullptr && (*padded)[k] != 0) {
            m_preprocessor.packPadded(imgs[k], paddingValue, dst);
        } else {
            m_preprocessor.pack(imgs[k], dst);
        }
    }
    cudaMemcpy(m_imageDataCuda, m_imageData.data(), count * m_inputCount * sizeof(float),
               cudaMemcpyHostToDevice);
    std::vector<void*> buffers = {m_imageDataCuda, m_scoreCuda};
    return m_predictor.infer(buffers, m_batch);
}

std::vector<std::vector<float>> FeatureModel::predictNoPadding(std::vector<cv::Mat> imgs) {
    return predictBatches(imgs, nullptr, 0);
}

std::vector<std::vector<float>> FeatureModel::predictBatches(const std::vector<cv::Mat>& imgs,
                                                             const std::vector<char>* padded,
                                                             int paddingValue) {
    const size_t n = imgs.size();
    const size_t batch = static_cast<size_t>(m_batch);
    const size_t rowLength = static_cast<size_t>(m_outputSizeC);
    const size_t outputTotal = batch * rowLength;
    std::vector<std::vector<float>> result;
    result.reserve((n / batch + 1) * batch);
    size_t begin = 0;
    do {
        const size_t count = std::min(batch, n - begin);
        int ret = 0;
        {
            std::lock_guard<std::mutex> lock(mtx_feature);
            try {
                ret = extractFeature(imgs, begin, count, padded, paddingValue);
            } catch (...) {
                ret = kRunThrew;
            }
        }
        cudaMemcpy(m_score, m_scoreCuda, outputTotal * sizeof(float), cudaMemcpyDeviceToHost);
        if (ret != 0) {
            std::cout << "errcode : " + std::to_string(ret) + "\n" << std::flush;
            // The buffer still holds the previous run's output: it must not pass for the
            // features of these images.
            std::fill(m_score, m_score + outputTotal, std::numeric_limits<float>::quiet_NaN());
        }
        for (size_t b = 0; b < batch; ++b) {
            result.emplace_back(m_score + b * rowLength, m_score + (b + 1) * rowLength);
        }
        begin += count;
    } while (begin < n);
    return result;
}

std::vector<std::vector<float>> FeatureModel::predictPadding(std::vector<cv::Mat> imgs,
                                                             int paddingValue) {
    // Images that could fail on the canvas get it now, so that a failure leaves before
    // the first run; Outside the lock and its handler. the others are padded in place while
    // preprocessing.
    std::vector<cv::Mat> sources(imgs.size());
    std::vector<char> padded(imgs.size(), 0);
    if (m_canvases.size() < imgs.size()) {
        m_canvases.resize(imgs.size());
    }
    for (size_t i = 0; i < imgs.size(); ++i) {
        if (FusedPreprocessor::padsInPlace(imgs[i])) {
            sources[i] = imgs[i];
            padded[i] = 1;
        } else {
            FusedPreprocessor::padToSquare(imgs[i], paddingValue, m_canvases[i]);
            sources[i] = m_canvases[i];
        }
    }
    return predictBatches(sources, &padded, paddingValue);
}

}  // namespace quarrow
