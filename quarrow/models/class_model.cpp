/*
 * Runs a classification network over images in batches and gives one row of normalised scores per
 * image. The constructor loads the engine, takes the geometry from it and checks that before
 * allocating; both predict methods then go through predictBatches, which packs, runs, fetches and
 * normalises batch by batch. The host and device buffers are members reused by each batch, so
 * calls on one object must not overlap.
 */
#include <quarrow/models/class_model.h>

#include <algorithm>
#include <utility>

#include <quarrow/models/detail/fused_preprocessor.h>
#include <quarrow/models/detail/model_buffers.h>
#include <quarrow/models/detail/model_geometry.h>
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
    // A row without negatives is only divided by its sum. With a negative, {-1, 1} becomes {0.01,
    // 2.01}, then about {0.005, 0.995}.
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
    // A throw from here on skips the destructor, as construction has not finished; the buffers are
    // therefore allocated last.
    if (ret != 0) {
        throw QuarrowError("ret == 0", ret, modelPath);
    }
    std::vector<EngineBinding> bindings;
    m_predictor.getBindings(bindings);
    checkBindingKinds(bindings, 2, modelPath);
    int outputDim2 = 0;
    int outputDim3 = 0;
    setSize(outputDim2, outputDim3);

    // Everything below is sized from the engine file: check before allocating.
    const VectorModelSizes sizes =
        checkVectorModelGeometry(m_batch, m_inputSizeC, m_inputSizeH, m_inputSizeW, m_outputSizeC,
                                 outputDim2, outputDim3, modelPath);
    // What the engine reads and writes must be exactly what is allocated, over all dims.
    const std::vector<int> input =
        isVehicleModel ? std::vector<int>{m_batch, m_inputSizeC, m_inputSizeH, m_inputSizeW}
                       : std::vector<int>{m_batch, m_inputSizeH, m_inputSizeW, m_inputSizeC};
    checkBindingSizes(bindings, {input, {m_batch, m_outputSizeC}}, modelPath);
    m_inputCount = sizes.inputCount;
    m_imageData.resize(sizes.inputTotal);
    // Replaces the 0 by 0 preprocessor of the initialiser list, since the network's size is known
    // only once the engine is loaded.
    m_preprocessor = FusedPreprocessor(m_inputSizeW, m_inputSizeH, m_inputType, !isVehicleModel);
    allocateModelBuffers(sizes.inputTotal, sizes.outputTotal, m_score, m_scoreCuda, m_imageDataCuda,
                         modelPath);
}

ClassModel::~ClassModel() {
    releaseBuffers();
}

void ClassModel::releaseBuffers() {
    releaseModelBuffers(m_score, m_scoreCuda, m_imageDataCuda);
}

// Needs a loaded engine. The first output dimension becomes m_outputSizeC, the length of one score
// row; the other two are handed back just for the constructor's geometry check.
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

// Handles the count images from index begin, where count is 1 to m_batch. The scores stay in
// m_scoreCuda and the status of the run is returned, for predictBatches to pass both to
// fetchScores.
int ClassModel::extractFeature(const std::vector<cv::Mat>& imgs, size_t begin, int count,
                               const std::vector<char>* padded, int paddingValue) {
    // The planar path reads the mean image after each resize, loading it on first use.
    const FusedPreprocessor::MeanSource mean = [this]() -> const float* {
        // Returns at once when the image is already loaded. The pointer stays null when no mean
        // file is configured or it could not be used.
        readMeanImageFile();
        return m_meanFileData;
    };
    packAndUpload(m_preprocessor, imgs, begin, static_cast<size_t>(count), padded, paddingValue,
                  mean, m_inputCount, m_imageData, m_imageDataCuda);
    // The order must follow the engine's bindings, input first, because infer passes the pointers
    // on unchanged.
    std::vector<void*> buffers = {m_imageDataCuda, m_scoreCuda};
    return m_predictor.infer(buffers, count);
}

std::vector<std::vector<float>> ClassModel::predictNoPadding(std::vector<cv::Mat> imgs) {
    return predictBatches(imgs, nullptr, 0);
}

// Results keep the order of imgs. With 10 images and a batch of 4, the runs start at 0, 4 and 8
// and hold 4, 4 and 2 images; no images give an empty result without a run.
std::vector<std::vector<float>> ClassModel::predictBatches(const std::vector<cv::Mat>& imgs,
                                                           const std::vector<char>* padded,
                                                           int paddingValue) {
    const size_t n = imgs.size();
    std::vector<std::vector<float>> result;
    result.reserve(n);
    // Sized for the full batch even when the last run is shorter; only the first count rows are
    // then turned into results.
    const size_t outputTotal = static_cast<size_t>(m_batch) * static_cast<size_t>(m_outputSizeC);
    for (size_t begin = 0; begin < n; begin += static_cast<size_t>(m_batch)) {
        const int count = static_cast<int>(std::min(static_cast<size_t>(m_batch), n - begin));
        const int status = extractFeature(imgs, begin, count, padded, paddingValue);
        fetchScores(m_score, m_scoreCuda, outputTotal, status);
        for (int i = 0; i < count; ++i) {
            result.push_back(
                normaliseRow(m_score + static_cast<size_t>(i) * m_outputSizeC, m_outputSizeC));
        }
    }
    return result;
}

std::vector<std::vector<float>> ClassModel::predictPadding(std::vector<cv::Mat> imgs,
                                                           int paddingValue) {
    std::vector<char> padded;
    // The flags in padded belong to sources by position, so the two must be passed on together and
    // unchanged.
    const std::vector<cv::Mat> sources = squareSources(imgs, paddingValue, m_canvases, padded);
    return predictBatches(sources, &padded, paddingValue);
}

}  // namespace quarrow
