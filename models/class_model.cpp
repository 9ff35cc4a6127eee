#include <quarrow/models/class_model.h>

#include <algorithm>
#include <limits>
#include <utility>

#include <quarrow/models/fused_preprocessor.h>
#include <quarrow/models/model_geometry.h>
#include <quarrow/models/quarrow_error.h>

namespace quarrow {

namespace {

// Shifts the row in place so that its minimum becomes 0.01 when it is negative, then
// returns it divided by its sum. The difference is taken in float, 0.01 added in double.
std::vector<float> normaliseRow(float* x, int n) {
    float minScore = 1000000000.0f;
    for (int j = 0; j < n; ++j) {
        if (x[j] < minScore) {
            minScore = x[j];
        }
    }
    if (minScore < 0) {
        for (int j = 0; j < n; ++j) {
            x[j] = static_cast<float>(static_cast<double>(x[j] - minScore) + 0.01);
        }
    }
    float sumScores = 0.0f;
    for (int j = 0; j < n; ++j) {
        sumScores += x[j];
    }
    std::vector<float> scores(static_cast<size_t>(n));
    for (int j = 0; j < n; ++j) {
        scores[j] = x[j] / sumScores;
    }
    return scores;
}

}  // namespace

ClassModel::ClassModel(const std::string& modelPath, bool isVehicle, std::string meanfile)
    : BaseModel(isVehicle ? CHW : HWC, std::move(meanfile)), m_preprocessor(0, 0, HWC, false) {
    isVehicleModel = isVehicle;
    int ret = m_predictor.init(modelPath, 0, false);
    if (ret != 0) {
        throw QuarrowError("ret == 0", ret, modelPath);
    }
    int outputDim2 = 0;
    int outputDim3 = 0;
    setSize(outputDim2, outputDim3);

    // Everything below is sized from the engine file: check before allocating. One
    // image's output must be exactly m_outputSizeC floats, or the engine would write past
    // the output buffer.
    requireGeometry(outputDim2 == 1 && outputDim3 == 1, "outputDim2 == 1 && outputDim3 == 1",
                    outputDim2 == 1 ? outputDim3 : outputDim2, modelPath);
    requireGeometry(m_inputSizeC == 3, "m_inputSizeC == 3", m_inputSizeC, modelPath);
    m_inputCount = checkedFloatCount({m_inputSizeH, m_inputSizeW, m_inputSizeC}, modelPath);
    const size_t inputTotal =
        checkedFloatCount({m_batch, m_inputSizeH, m_inputSizeW, m_inputSizeC}, modelPath);
    const size_t outputTotal = checkedFloatCount({m_batch, m_outputSizeC}, modelPath);

    m_imageData.resize(inputTotal);
    m_preprocessor = FusedPreprocessor(m_inputSizeW, m_inputSizeH, m_inputType, !isVehicleModel);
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

ClassModel::~ClassModel() {
    releaseBuffers();
}

void ClassModel::releaseBuffers() {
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

int ClassModel::setSize(int& outputDim2, int& outputDim3) {
    if (isVehicleModel) {
        m_predictor.getSizeVehicle(m_batch, m_inputSizeC, m_inputSizeH, m_inputSizeW, m_outputSizeC,
                                   outputDim2, outputDim3);
    } else {
        m_predictor.getSize(m_batch, m_inputSizeC, m_inputSizeH, m_inputSizeW, m_outputSizeC,
                            outputDim2, outputDim3, HWC);
    }
    return 0;
}

int ClassModel::extractFeature(const std::vector<cv::Mat>& imgs, size_t begin, int count,
                               const std::vector<char>* padded, int paddingValue) {
    // The planar path reads the mean image after each resize, loading it on first use.
    const FusedPreprocessor::MeanSource mean = [this]() -> const float* {
        readMeanImageFile();
        return m_meanFileData;
    };
    for (int i = 0; i < count; ++i) {
        const size_t k = begin + static_cast<size_t>(i);
        float* dst = m_imageData.data() + static_cast<size_t>(i) * m_inputCount;
        if (padded != nullptr && (*padded)[k] != 0) {
            m_preprocessor.packPadded(imgs[k], paddingValue, dst, mean);
        } else {
            m_preprocessor.pack(imgs[k], dst, mean);
        }
    }
    cudaMemcpy(m_imageDataCuda, m_imageData.data(),
               static_cast<size_t>(count) * m_inputCount * sizeof(float), cudaMemcpyHostToDevice);
    std::vector<void*> buffers = {m_imageDataCuda, m_scoreCuda};
    return m_predictor.infer(buffers, count);
}

std::vector<std::vector<float>> ClassModel::predictNoPadding(std::vector<cv::Mat> imgs) {
    return predictBatches(imgs, nullptr, 0);
}

std::vector<std::vector<float>> ClassModel::predictBatches(const std::vector<cv::Mat>& imgs,
                                                           const std::vector<char>* padded,
                                                           int paddingValue) {
    const size_t n = imgs.size();
    std::vector<std::vector<float>> result;
    result.reserve(n);
    const size_t outputTotal = static_cast<size_t>(m_batch) * static_cast<size_t>(m_outputSizeC);
    for (size_t begin = 0; begin < n; begin += static_cast<size_t>(m_batch)) {
        const int count = static_cast<int>(std::min(static_cast<size_t>(m_batch), n - begin));
        const int status = extractFeature(imgs, begin, count, padded, paddingValue);
        cudaMemcpy(m_score, m_scoreCuda, outputTotal * sizeof(float), cudaMemcpyDeviceToHost);
        if (status != 0) {
            // A failed run leaves the previous output in the buffer: never report it.
            std::fill(m_score, m_score + outputTotal, std::numeric_limits<float>::quiet_NaN());
        }
        for (int i = 0; i < count; ++i) {
            result.push_back(
                normaliseRow(m_score + static_cast<size_t>(i) * m_outputSizeC, m_outputSizeC));
        }
    }
    return result;
}

std::vector<std::vector<float>> ClassModel::predictPadding(std::vector<cv::Mat> imgs,
                                                           int paddingValue) {
    // Images that could fail on the canvas get it now, so that a failure leaves before
    // the first run; the others are padded in place while preprocessing.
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
