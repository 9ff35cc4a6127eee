// The ONNX executor: runs an engine's network through OpenCV DNN. Each execution context
// owns its own cv::dnn::Net and keeps its scratch input between calls.

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <quarrow/platform/cpu/engine_file.h>
#include <quarrow/platform/cpu/executor.h>
#include <quarrow/platform/cpu/network_batch.h>
#include <quarrow/platform/cpu/yolo_decode.h>

namespace quarrow {
namespace cpu {
namespace detail {

namespace {

std::string shapeText(const std::vector<int>& shape) {
    std::ostringstream os;
    for (size_t i = 0; i < shape.size(); ++i) {
        os << (i ? "x" : "") << shape[i];
    }
    return os.str();
}

// Reads m.size rather than rows and cols, which OpenCV sets to -1 for a Mat of more than two
// dimensions.
std::vector<int> matShape(const cv::Mat& m) {
    std::vector<int> shape(m.size.p, m.size.p + m.dims);
    return shape;
}

// Runs one engine's network: load must succeed first, then run or probe call forward, which leaves
// its results in m_outputs for fillBindings or the shape report. The network, m_blob, m_joined and
// m_outputs are reused by each call without a lock, so one instance must not serve two calls at
// once.
class OnnxExecutor : public Executor {
  public:
    // Records the index of the input binding; if several are marked as input the last one wins,
    // and with none the index stays 0.
    explicit OnnxExecutor(std::shared_ptr<const EngineDesc> desc) : m_desc(std::move(desc)) {
        for (size_t i = 0; i < m_desc->bindings.size(); ++i) {
            if (m_desc->bindings[i].isInput) {
                m_input = i;
            }
        }
    }

    bool load(std::string& error) {
        const std::vector<uint8_t>& model = m_desc->onnx.model;
        try {
            // OpenCV reports a model it cannot parse by throwing, so the exception is turned into
            // the error string that callers expect.
            m_net =
                cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(model.data()), model.size());
        } catch (const std::exception& e) {
            error = std::string("OpenCV cannot load the ONNX network: ") + e.what();
            return false;
        }
        if (m_net.empty()) {
            error = "OpenCV cannot load the ONNX network: it has no layers";
            return false;
        }
        // Pins OpenCV's own CPU implementation, so the choice does not depend on the defaults of
        // the OpenCV build.
        m_net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        m_net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        // Both lookups return true when their section is absent, leaving m_networkBatch at 0 and
        // m_decoded false, which selects the plain path in forward and fillBindings.
        return findNetworkBatch(*m_desc, m_networkBatch, error) &&
               findYoloDecode(*m_desc, m_decode, m_decoded, error);
    }

    // Output bindings are written only after the whole batch has gone through the network, so a
    // failure in forward leaves them untouched.
    bool run(int batch, void** bindings, std::string& error) override {
        if (!forward(static_cast<const float*>(bindings[m_input]), batch, error)) {
            return false;
        }
        return fillBindings(batch, bindings, error);
    }

    // Runs the network on `batch` items of zeros and reports the output shapes.
    bool probe(int batch, std::vector<std::vector<int>>& shapes, std::string& error) {
        const std::vector<float> zeros(batchElements(*m_desc, inputBinding(), batch), 0.0f);
        // Stops short of fillBindings, so the shapes are those of the raw network outputs, before
        // any YOLO decoding and whether or not they fit the bindings.
        if (!forward(zeros.data(), batch, error)) {
            return false;
        }
        shapes.clear();
        for (const cv::Mat& m : m_outputs) {
            shapes.push_back(matShape(m));
        }
        return true;
    }

  private:
    const BindingDesc& inputBinding() const { return m_desc->bindings[m_input]; }

    // Adapts the first `batch` input items into the network's blob and runs it; the
    // outputs stay in m_outputs, `batch` items each. A network with a batch of its own runs
    // in chunks of that many items (the last one padded with zeros) and the chunks' items
    // are joined.
    bool forward(const float* input, int batch, std::string& error) {
        // Without a fixed network batch a single pass takes all items, and passing batch twice
        // means no padding.
        if (m_networkBatch == 0) {
            return forwardItems(input, batch, batch, error);
        }
        const size_t itemElements = batchElements(*m_desc, inputBinding(), 1);
        // For batch 5 and a network batch of 2 the starts are 0, 2 and 4 with 2, 2 and 1 items, so
        // the last pass gets one item of padding.
        for (int start = 0; start < batch; start += m_networkBatch) {
            const int items = std::min(m_networkBatch, batch - start);
            if (!forwardItems(input + size_t(start) * itemElements, items, m_networkBatch, error)) {
                return false;
            }
            // The size is the same for each chunk, so from the second chunk on this keeps the Mats
            // already partly filled.
            m_joined.resize(m_outputs.size());
            for (size_t i = 0; i < m_outputs.size(); ++i) {
                const cv::Mat& m = m_outputs[i];
                // The join splits an output evenly by its first dimension, which only makes sense
                // when that dimension counts the items of the chunk.
                if (m.dims < 1 || m.size[0] != m_networkBatch) {
                    error = "network output '" + m_desc->onnx.outputNames[i] + "' of shape " +
                            shapeText(matShape(m)) + " has no batch dimension of " +
                            std::to_string(m_networkBatch);
                    return false;
                }
                std::vector<int> shape = matShape(m);
                shape[0] = batch;
                // Allocated on the first chunk at the full batch size; later chunks write into the
                // same buffer.
                if (start == 0) {
                    m_joined[i].create(static_cast<int>(shape.size()), shape.data(), CV_32F);
                }
                // Floats per item. With a network batch of 2, an output of 2x3x4 gives 24 / 2 =
                // 12, so the chunk starting at item 4 is written from float 48.
                const size_t per = m.total() / size_t(m_networkBatch);
                // Copies only the real items, which drops the results for padding and keeps the
                // last write inside the joined buffer. Reading m as one run of floats relies on
                // forwardItems having made it continuous.
                std::memcpy(m_joined[i].ptr<float>() + size_t(start) * per, m.ptr<float>(),
                            size_t(items) * per * sizeof(float));
            }
        }
        // Puts the joined results where fillBindings and probe look, so they need not know whether
        // the batch was split.
        std::swap(m_outputs, m_joined);
        return true;
    }

    // forward with `items` >= `batch` network items, the ones past `batch` zeros.
    bool forwardItems(const float* input, int batch, int items, std::string& error) {
        const EngineDesc& desc = *m_desc;
        const OnnxDesc& onnx = desc.onnx;
        const nvinfer1::Dims d = fullDims(desc, inputBinding());
        // With an implicit batch the dimensions describe the item alone; otherwise the first one
        // is the batch and is skipped.
        const int first = desc.implicitBatch ? 0 : 1;
        std::vector<int> item(d.d + first, d.d + d.nbDims);

        // The network takes the batch as its first dimension either way.
        std::vector<int> shape{items};
        // The NHWC case reads item as height, width, channels: 4 items of 480x640x3 become a
        // network shape of 4x3x480x640.
        if (onnx.nhwcToNchw) {
            shape.insert(shape.end(), {item[2], item[0], item[1]});
        } else {
            shape.insert(shape.end(), item.begin(), item.end());
        }
        const size_t count = batchElements(desc, inputBinding(), batch);
        m_blob.resize(batchElements(desc, inputBinding(), items));
        // m_blob keeps the values of earlier calls, so the padding has to be cleared each time. It
        // is zero as the network sees it, with no mean or scale applied.
        std::fill(m_blob.begin() + static_cast<std::ptrdiff_t>(count), m_blob.end(), 0.0f);
        float* out = m_blob.data();
        const float scale = onnx.inputScale;
        const std::vector<float>& mean = onnx.inputMean;

        if (onnx.nhwcToNchw) {
            const size_t h = item[0], w = item[1], c = item[2];
            const size_t plane = h * w;
            // Number of real items, taken from count so that the loop leaves the zeroed padding
            // alone.
            const size_t fed = count / (plane * c);
            for (size_t n = 0; n < fed; ++n) {
                const float* src = input + n * plane * c;
                float* dst = out + n * plane * c;
                for (size_t p = 0; p < plane; ++p) {
                    for (size_t k = 0; k < c; ++k) {
                        const float m = mean.empty() ? 0.0f : mean[k];
                        // Moves interleaved channels into separate planes, subtracting the mean
                        // before scaling. With 3 channels and a plane of 4 pixels, channel 2 of
                        // pixel 1 goes from index 5 to index 2 * 4 + 1 = 9.
                        dst[k * plane + p] = (src[p * c + k] - m) * scale;
                    }
                }
            }
        } else if (mean.empty() && scale == 1.0f) {
            // (x - 0) * 1 is x for every float, so the adaptation is a plain copy, and none
            // at all when no padding items follow: the network reads the binding itself.
            if (count == m_blob.size()) {
                // The cast is there because cv::Mat takes a non-const data pointer; this function
                // writes nothing through out on this path.
                out = const_cast<float*>(input);
            } else {
                // Padding follows, so the items must sit in m_blob in front of the zeros.
                std::memcpy(out, input, count * sizeof(float));
            }
        } else {
            // Channels are the first item dimension; everything after it is one plane.
            const size_t c = item.empty() ? 1 : static_cast<size_t>(item[0]);
            const size_t plane = count / (c * static_cast<size_t>(batch));
            for (size_t i = 0; i < count; ++i) {
                // Dividing by the plane numbers the planes across the whole batch, and the
                // remainder gives the channel. For two items of 3x4 the plane is 24 / (3 * 2) = 4,
                // so value 17 lies in plane 4, which is channel 1 of the second item.
                const float m = mean.empty() ? 0.0f : mean[(i / plane) % c];
                out[i] = (input[i] - m) * scale;
            }
        }

        try {
            // This Mat is only a header over out and copies nothing, so the buffer must stay valid
            // through the call.
            m_net.setInput(cv::Mat(static_cast<int>(shape.size()), shape.data(), CV_32F, out));
            // Outputs come back in the order of outputNames, which the code below and fillBindings
            // use to pair them by index.
            m_net.forward(m_outputs, onnx.outputNames);
        } catch (const std::exception& e) {
            error = "the ONNX network failed on an input of shape " + shapeText(shape) + ": " +
                    e.what();
            return false;
        }
        if (m_outputs.size() != onnx.outputNames.size()) {
            error = "the ONNX network returned " + std::to_string(m_outputs.size()) +
                    " outputs for " + std::to_string(onnx.outputNames.size()) + " names";
            return false;
        }
        for (size_t i = 0; i < m_outputs.size(); ++i) {
            // The results are later read through float pointers, so another element type would be
            // misread.
            if (m_outputs[i].depth() != CV_32F) {
                error = "network output '" + onnx.outputNames[i] + "' is not float32";
                return false;
            }
            // Later steps copy or index an output as a single block of m.total() floats, which a
            // Mat with gaps between rows would break.
            if (!m_outputs[i].isContinuous()) {
                m_outputs[i] = m_outputs[i].clone();
            }
        }
        return true;
    }

    // Copies each named network output into the first `batch` items of its binding.
    // A later decoding step (a payload section) would sit between forward and this.
    bool fillBindings(int batch, void** bindings, std::string& error) {
        const EngineDesc& desc = *m_desc;
        // Decoding turns one network output into two bindings, so the one-to-one pairing below
        // does not apply.
        if (m_decoded) {
            return decodeBindings(batch, bindings, error);
        }
        // Counts output bindings only, while i counts all of them: with bindings input, a, b,
        // network output 0 goes to a and output 1 to b.
        size_t o = 0;
        for (size_t i = 0; i < desc.bindings.size(); ++i) {
            const BindingDesc& b = desc.bindings[i];
            if (b.isInput) {
                continue;
            }
            const cv::Mat& m = m_outputs[o];
            const size_t expected = batchElements(desc, b, batch);
            // Compares element counts and not shapes, so an output of 2x4x1 fills a 2x4 binding.
            // The check must come before the copy, which reads and writes exactly this many
            // floats.
            if (m.total() != expected) {
                error = "network output '" + desc.onnx.outputNames[o] + "' of shape " +
                        shapeText(matShape(m)) + " holds " + std::to_string(m.total()) +
                        " values; binding '" + b.name + "' takes " + std::to_string(expected) +
                        " for batch " + std::to_string(batch);
                return false;
            }
            std::memcpy(bindings[i], m.ptr<float>(), expected * sizeof(float));
            ++o;
        }
        return true;
    }

    // The one network output decoded into the scores and boxes bindings, in that order.
    bool decodeBindings(int batch, void** bindings, std::string& error) {
        const EngineDesc& desc = *m_desc;
        std::vector<size_t> outputs;
        for (size_t i = 0; i < desc.bindings.size(); ++i) {
            if (!desc.bindings[i].isInput) {
                outputs.push_back(i);
            }
        }
        // Candidates per item, from the scores binding. findYoloDecode accepted the engine only
        // with exactly two outputs that agree on this dimension, so both indexes into outputs
        // exist.
        const size_t n = static_cast<size_t>(desc.bindings[outputs[0]].dims.d[1]);
        if (!runYoloDecode(m_decode, m_outputs[0].ptr<float>(), matShape(m_outputs[0]), batch, n,
                           static_cast<float*>(bindings[outputs[0]]),
                           static_cast<float*>(bindings[outputs[1]]), error)) {
            error = "network output '" + desc.onnx.outputNames[0] + "': " + error;
            return false;
        }
        return true;
    }

    // Shared ownership keeps the model bytes, binding list and output names alive as long as the
    // executor.
    std::shared_ptr<const EngineDesc> m_desc;
    size_t m_input = 0;
    // Filled in only when m_decoded is true.
    YoloDecode m_decode;
    bool m_decoded = false;
    int32_t m_networkBatch = 0;     // 0: the network runs at the requested batch
    std::vector<cv::Mat> m_joined;  // chunked outputs, kept between calls
    cv::dnn::Net m_net;
    std::vector<float> m_blob;  // network input, kept between calls
    // Results of the latest forward, valid until the next one.
    std::vector<cv::Mat> m_outputs;
};

}  // namespace

// Returns null with the reason in error when the network or one of its sections is refused, so a
// returned executor is ready to run.
std::unique_ptr<Executor> makeOnnxExecutor(std::shared_ptr<const EngineDesc> desc,
                                           std::string& error) {
    auto executor = std::make_unique<OnnxExecutor>(std::move(desc));
    if (!executor->load(error)) {
        return nullptr;
    }
    return executor;
}

}  // namespace detail

bool probeOnnxOutputs(const EngineDesc& desc, int batch, std::vector<std::vector<int>>& shapes,
                      std::string& error) {
    if (desc.kind != ExecutorKind::kOnnx) {
        error = "not an ONNX engine";
        return false;
    }
    if (!validateEngine(desc, error)) {
        return false;
    }
    if (batch < 1 || batch > desc.maxBatchSize) {
        error = "batch " + std::to_string(batch) + " is outside 1.." +
                std::to_string(desc.maxBatchSize);
        return false;
    }
    // The executor needs shared ownership of its description, so the caller's is copied, model
    // bytes included. The executor lives only for this call.
    detail::OnnxExecutor executor(std::make_shared<EngineDesc>(desc));
    return executor.load(error) && executor.probe(batch, shapes, error);
}

}  // namespace cpu
}  // namespace quarrow
