/*
 * Turns images into feature vectors by running a network engine in fixed-size batches.
 * Construction loads the engine, reads its shapes, checks them, and only then sizes the host and
 * device buffers. Both predict calls end in predictBatches, which for each batch preprocesses and
 * uploads the images, runs the engine, fetches the scores to the host and copies them out as rows.
 * The padding call first prepares square sources. Buffers belong to the instance and are reused by
 * every batch, while the engine runs of all instances share one lock.
 */
#include <quarrow/models/feature_model.h>

#include <algorithm>
#include <iostream>

#include <quarrow/models/detail/fused_preprocessor.h>
#include <quarrow/models/detail/model_buffers.h>
#include <quarrow/models/detail/model_geometry.h>
#include <quarrow/models/quarrow_error.h>

namespace quarrow {

// Taken once per batch in predictBatches, not once per call, so another instance may run between
// two batches of a long list.
std::mutex mtx_feature;

namespace {

// Status printed for a run whose preprocessing or engine call threw.
constexpr int kRunThrew = -1;

}  // namespace

// The preprocessor starts with size 0 x 0 because the input size is known only after the engine is
// loaded; the body replaces it.
FeatureModel::FeatureModel(const std::string& modelPath)
    : BaseModel(CHW, ""), m_preprocessor(0, 0, CHW, false) {
    int ret = m_predictor.init(modelPath, 0, false);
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
    checkBindingSizes(
        bindings, {{m_batch, m_inputSizeC, m_inputSizeH, m_inputSizeW}, {m_batch, m_outputSizeC}},
        modelPath);
    m_inputCount = sizes.inputCount;
    m_imageData.resize(sizes.inputTotal);
    m_preprocessor = FusedPreprocessor(m_inputSizeW, m_inputSizeH, CHW, false);
    allocateModelBuffers(sizes.inputTotal, sizes.outputTotal, m_score, m_scoreCuda, m_imageDataCuda,
                         modelPath);
}

FeatureModel::~FeatureModel() {
    releaseBuffers();
}

void FeatureModel::releaseBuffers() {
    releaseModelBuffers(m_score, m_scoreCuda, m_imageDataCuda);
}

int FeatureModel::setSize(int& outputDim2, int& outputDim3) {
    m_predictor.getSize(m_batch, m_inputSizeC, m_inputSizeH, m_inputSizeW, m_outputSizeC,
                        outputDim2, outputDim3, m_inputType);
    return 0;
}

int FeatureModel::extractFeature(const std::vector<cv::Mat>& imgs, size_t begin, size_t count,
                                 const std::vector<char>* padded, int paddingValue) {
    // No mean image: the feature model's mean-file path is always empty.
    packAndUpload(m_preprocessor, imgs, begin, count, padded, paddingValue,
                  FusedPreprocessor::MeanSource(), m_inputCount, m_imageData, m_imageDataCuda);
    // The order must follow the engine's bindings, input first and scores second, the same order
    // in which the constructor checks their sizes.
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
    // The test comes last so that an empty list still makes one pass, with count 0. With 10 images
    // and a batch of 4, the passes take 4, 4 and 2 images and return 12 rows.
    do {
        const size_t count = std::min(batch, n - begin);
        int ret = 0;
        {
            // Reported under the lock, so it stays with the run it reports on.
            std::lock_guard<std::mutex> lock(mtx_feature);
            // A throw becomes a status here, so one bad batch does not end the loop and later
            // images keep their row positions.
            try {
                ret = extractFeature(imgs, begin, count, padded, paddingValue);
            } catch (...) {
                ret = kRunThrew;
            }
            if (ret != 0) {
                std::cout << "errcode : " + std::to_string(ret) + "\n" << std::flush;
            }
        }
        // Runs after the lock is released, as m_score and m_scoreCuda belong to this instance
        // alone; ret tells it whether the run failed.
        fetchScores(m_score, m_scoreCuda, outputTotal, ret);
        for (size_t b = 0; b < batch; ++b) {
            // Copies the row, because the next batch overwrites m_score.
            result.emplace_back(m_score + b * rowLength, m_score + (b + 1) * rowLength);
        }
        begin += count;
    } while (begin < n);
    return result;
}

std::vector<std::vector<float>> FeatureModel::predictPadding(std::vector<cv::Mat> imgs,
                                                             int paddingValue) {
    // The canvases are made here, outside the lock and its handler.
    std::vector<char> padded;
    const std::vector<cv::Mat> sources = squareSources(imgs, paddingValue, m_canvases, padded);
    return predictBatches(sources, &padded, paddingValue);
}

}  // namespace quarrow
