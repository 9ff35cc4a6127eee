// CPU stand-ins for the TensorRT runtime, engine and execution context, and the
// recorded executor.

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <quarrow/platform/cpu/NvInfer.h>
#include <quarrow/platform/cpu/cpu_state.h>
#include <quarrow/platform/cpu/engine_file.h>
#include <quarrow/platform/cpu/executor.h>

namespace quarrow {
namespace cpu {
namespace detail {

// Turns an engine file's bytes into runs that fill output buffers. The runtime parses a blob into
// one EngineDesc, which the engine, its contexts and their executors then share read-only by
// shared_ptr, so a context still works after its engine and runtime are destroyed. Each context
// owns an executor and its input shapes; both public execute calls end in one private run, which
// checks the buffers, records the inputs and calls the executor. A dynamic-batch engine needs
// setBindingDimensions on its inputs before that. Live-object counts, call counts and injected
// failures sit in the shared state().
size_t batchElements(const EngineDesc& desc, const BindingDesc& binding, int batch) {
    // Validated when the engine was parsed: the product fits in int32 at the full batch.
    return itemCount(desc, binding) * static_cast<size_t>(batch);
}

namespace {

using Severity = nvinfer1::ILogger::Severity;

// A null logger drops the message. The logger gets a pointer into message, which dies after the
// call, so a logger that keeps the text must copy it.
void logError(nvinfer1::ILogger* logger, const std::string& message) {
    if (logger != nullptr) {
        logger->log(Severity::kERROR, message.c_str());
    }
}

// No exception crosses the runtime's interface (out of memory, OpenCV errors): it
// becomes one kERROR line and the call's failure value.
template <typename R, typename F>
R guarded(nvinfer1::ILogger* logger, const char* what, R failure, F&& body) {
    // R is deduced from the failure argument alone. Callers therefore cast nullptr to the pointer
    // type they return; a bare nullptr would make R std::nullptr_t and the body's pointer could
    // not be returned.
    try {
        return body();
    } catch (const std::exception& e) {
        logError(logger, std::string(what) + ": " + e.what());
    } catch (...) {
        logError(logger, std::string(what) + ": unknown exception");
    }
    return failure;
}

// Replays stored outputs without reading the inputs. The call counter belongs to the instance, so
// every context starts again at set 0. With 3 sets, five calls write sets 0, 1, 2, 0, 1.
class RecordedExecutor : public Executor {
  public:
    explicit RecordedExecutor(std::shared_ptr<const EngineDesc> desc) : m_desc(std::move(desc)) {}

    // The recorded tensors hold the full batch; a smaller run gets its leading items.
    bool run(int batch, void** bindings, std::string& /*error*/) override {
        // The modulo needs at least one recorded set.
        const RecordedOutputs& set = m_desc->recorded[m_calls % m_desc->recorded.size()];
        // Only calls that reach the executor advance the counter; a run the context rejects
        // earlier does not use up a set.
        ++m_calls;
        size_t t = 0;
        for (size_t i = 0; i < m_desc->bindings.size(); ++i) {
            const BindingDesc& b = m_desc->bindings[i];
            if (b.isInput) {
                continue;
            }
            // t counts outputs only while i counts all bindings. With bindings input, output,
            // output, the last one has i = 2 but takes tensors[1].
            const std::vector<float>& tensor = set.tensors[t++];
            // A byte copy keeps int32 outputs intact, since their bit patterns are stored in the
            // float vector. For 10 values per item and a full batch of 4, a run of 2 copies 20 of
            // the 40 values, 80 bytes.
            std::memcpy(bindings[i], tensor.data(),
                        batchElements(*m_desc, b, batch) * sizeof(float));
        }
        return true;
    }

  private:
    std::shared_ptr<const EngineDesc> m_desc;
    size_t m_calls = 0;
};

// Also prints shapes that were just rejected, so the loop stops at MAX_DIMS whatever nbDims says.
// An nbDims of 0 or less gives "()".
std::string dimsText(const nvinfer1::Dims& d) {
    std::string text = "(";
    for (int i = 0; i < d.nbDims && i < nvinfer1::Dims::MAX_DIMS; ++i) {
        text += (i ? ", " : "") + std::to_string(d.d[i]);
    }
    return text + ")";
}

// Looks only at the first nbDims entries; a -1 after them is uninterpreted file content, not an
// open dimension.
bool hasOpen(const nvinfer1::Dims& d) {
    for (int i = 0; i < d.nbDims && i < nvinfer1::Dims::MAX_DIMS; ++i) {
        if (d.d[i] == -1) {
            return true;
        }
    }
    return false;
}

// The answer for a bad index: with nbDims at -1, a caller looping up to nbDims does nothing.
nvinfer1::Dims noDims() {
    nvinfer1::Dims none{};
    none.nbDims = -1;
    return none;
}

// Errors are worded as the runtime words its own: an error code, the component, the
// failed condition and what was passed.
class ExecutionContext : public nvinfer1::IExecutionContext {
  public:
    // Takes over the executor but only borrows the logger, which must outlive the context.
    ExecutionContext(std::shared_ptr<const EngineDesc> desc, std::unique_ptr<Executor> executor,
                     nvinfer1::ILogger* logger)
        : m_desc(std::move(desc)), m_executor(std::move(executor)), m_logger(logger) {
        ++state().contexts;
        // Shapes start as the engine's own dims, so a dynamic input stays at -1, and cannot run,
        // until setBindingDimensions replaces it.
        for (const BindingDesc& b : m_desc->bindings) {
            m_shapes.push_back(b.dims);
        }
    }

    bool execute(int32_t batchSize, void** bindings) override {
        // Counted before any check, so rejected calls count too.
        ++state().executes;
        return guarded(m_logger, "execute", false, [&] {
            // An explicit-batch engine reports a max batch size of 1, and the limit here matches.
            // For a fixed batch of 8, execute(1) runs all 8 items and execute(8) is refused.
            const int32_t limit = m_desc->implicitBatch ? m_desc->maxBatchSize : 1;
            if (batchSize < 1 || batchSize > limit) {
                logError(m_logger,
                         "3: [executionContext.cpp::execute] Parameter check failed, "
                         "condition: batchSize > 0 && batchSize <= "
                         "mEngine.getMaxBatchSize(). Batch size was: " +
                             std::to_string(batchSize) +
                             ", but engine max batch size was: " + std::to_string(limit));
                return false;
            }
            // An explicit-batch engine ignores the batch it was given and runs its shapes.
            return m_desc->implicitBatch ? run(batchSize, bindings) : runShapes(bindings);
        });
    }

    bool executeV2(void** bindings) override {
        ++state().executes;
        return guarded(m_logger, "executeV2", false, [&] {
            if (m_desc->implicitBatch) {
                logError(m_logger,
                         "3: [executionContext.cpp::executeV2] Parameter check "
                         "failed, condition: !mEngine.hasImplicitBatchDimension(). "
                         "executeV2 runs explicit-batch engines; use execute");
                return false;
            }
            return runShapes(bindings);
        });
    }

    // All or nothing: m_shapes is written only after every entry has passed, so a refused call
    // leaves the previous shape in force.
    bool setBindingDimensions(int32_t index, nvinfer1::Dims dims) override {
        return guarded(m_logger, "setBindingDimensions", false, [&] {
            if (!valid(index) || !m_desc->bindings[index].isInput || m_desc->implicitBatch) {
                logError(m_logger,
                         "3: [executionContext.cpp::setBindingDimensions] Parameter "
                         "check failed, condition: binding " +
                             std::to_string(index) + " is an input of an explicit-batch engine");
                return false;
            }
            const BindingDesc& b = m_desc->bindings[index];
            // A different nbDims fails at once and skips the loop, which keeps the indexing within
            // the binding's own dims.
            bool ok = dims.nbDims == b.dims.nbDims;
            for (int i = 0; ok && i < dims.nbDims; ++i) {
                // profile[0] is the minimum and profile[2] the maximum, both inclusive. For engine
                // dims (-1, 3, 224, 224) with batch limits 1 and 8, (4, 3, 224, 224) passes, while
                // (9, 3, 224, 224) and (4, 1, 224, 224) fail.
                ok = b.dims.d[i] == -1
                         ? (dims.d[i] >= b.profile[0].d[i] && dims.d[i] <= b.profile[2].d[i])
                         : dims.d[i] == b.dims.d[i];
            }
            if (!ok) {
                logError(m_logger,
                         "3: [executionContext.cpp::setBindingDimensions] Parameter "
                         "check failed, condition: dimensions " +
                             dimsText(dims) + " of binding '" + b.name +
                             "' lie within profile 0 of engine dims " + dimsText(b.dims));
                return false;
            }
            // Starting from the engine's dims keeps its entries beyond nbDims instead of taking
            // the caller's.
            m_shapes[index] = b.dims;
            for (int i = 0; i < dims.nbDims; ++i) {
                m_shapes[index].d[i] = dims.d[i];
            }
            return true;
        });
    }

    nvinfer1::Dims getBindingDimensions(int32_t index) const override {
        if (!valid(index)) {
            return noDims();
        }
        if (m_desc->bindings[index].isInput || !dynamicBatch(*m_desc)) {
            return m_shapes[index];
        }
        nvinfer1::Dims d = m_desc->bindings[index].dims;
        // A dynamic output has no shape of its own and follows the inputs. An output of (-1, 1000)
        // reads as (4, 1000) once the inputs are set to batch 4, and as (-1, 1000) before.
        d.d[0] = allInputDimensionsSpecified() ? batchOfShapes() : -1;
        return d;
    }

    // Outputs must be left out: their entries in m_shapes keep the engine's -1, so counting them
    // would make this false for every dynamic engine.
    bool allInputDimensionsSpecified() const override {
        for (size_t i = 0; i < m_shapes.size(); ++i) {
            if (m_desc->bindings[i].isInput && hasOpen(m_shapes[i])) {
                return false;
            }
        }
        return true;
    }

    // The destructor is private, so this is how a caller frees the context; the pointer is dead
    // afterwards.
    void destroy() override { delete this; }

  private:
    ~ExecutionContext() override { --state().contexts; }

    // m_shapes has one entry per binding, so this check covers indexing into both vectors.
    bool valid(int32_t index) const {
        return index >= 0 && static_cast<size_t>(index) < m_desc->bindings.size();
    }

    // The batch the inputs' shapes give: d[0] of the first input.
    int32_t batchOfShapes() const {
        for (size_t i = 0; i < m_shapes.size(); ++i) {
            if (m_desc->bindings[i].isInput) {
                return m_shapes[i].d[0];
            }
        }
        return 0;
    }

    // An explicit-batch run: the whole fixed batch, or the batch the input shapes were set to.
    bool runShapes(void** bindings) {
        // A fixed-batch engine needs no shape checks, because setBindingDimensions accepts only
        // the engine's own dims for it.
        if (!dynamicBatch(*m_desc)) {
            return run(m_desc->maxBatchSize, bindings);
        }
        // Must come before batchOfShapes, which would otherwise hand back -1 as the batch.
        if (!allInputDimensionsSpecified()) {
            logError(m_logger,
                     "3: [executionContext.cpp::executeV2] Parameter check failed, "
                     "condition: allInputDimensionsSpecified(). Set every dynamic "
                     "input dimension with setBindingDimensions first");
            return false;
        }
        const int32_t batch = batchOfShapes();
        for (size_t i = 0; i < m_shapes.size(); ++i) {
            const BindingDesc& b = m_desc->bindings[i];
            // Inputs are set one at a time and can disagree, for example 4 on one and 2 on
            // another; no single batch would then describe the run.
            if (b.isInput && m_shapes[i].d[0] != batch) {
                logError(m_logger,
                         "3: [executionContext.cpp::executeV2] the inputs' batch "
                         "dimensions differ: " +
                             std::to_string(batch) + " and " + std::to_string(m_shapes[i].d[0]));
                return false;
            }
            // Tests the engine's dims, not the current shape, so an open entry past d[0] is
            // refused even after it was set to a concrete size.
            for (int j = 1; b.isInput && j < b.dims.nbDims; ++j) {
                if (b.dims.d[j] == -1) {
                    logError(m_logger, "execute: binding '" + b.name + "' has a dynamic d[" +
                                           std::to_string(j) +
                                           "]; the CPU platform runs only a dynamic batch");
                    return false;
                }
            }
        }
        return run(batch, bindings);
    }

    // Runs `batch` items: every buffer must hold at least that many.
    bool run(int32_t batch, void** bindings) {
        const EngineDesc& desc = *m_desc;
        if (bindings == nullptr) {
            logError(m_logger, "execute: the bindings array is null");
            return false;
        }
        // The spans point into the caller's buffers and are rebuilt on each run; clearing keeps
        // the vector's storage for reuse.
        m_inputs.clear();
        for (size_t i = 0; i < desc.bindings.size(); ++i) {
            const BindingDesc& b = desc.bindings[i];
            // Sized by this run's batch, not the full one. An item of 3 x 224 x 224 has 150528
            // values, so batch 2 needs 301056 values, or 1204224 bytes.
            const size_t count = batchElements(desc, b, batch);
            // The buffers are the caller's device allocations and must hold the run's items.
            if (!deviceRangeValid(bindings[i], count * sizeof(float))) {
                logError(m_logger, "execute: the buffer of binding " + std::to_string(i) + " ('" +
                                       b.name + "') is not a device allocation of at least " +
                                       std::to_string(count * sizeof(float)) + " bytes");
                return false;
            }
            if (b.isInput) {
                // An int32 input goes through the same float pointer; the width matches and the
                // bits are not converted.
                m_inputs.push_back({static_cast<const float*>(bindings[i]), count});
            }
        }
        // Placed after the buffer checks and before the injected failure and the executor, so a
        // rejected call is not recorded but a run that fails later is.
        recordExecute(batch, m_inputs);
        if (takeFault(state().failExecute)) {
            logError(m_logger, "execute: injected failure");
            return false;
        }
        std::string error;
        if (!m_executor->run(batch, bindings, error)) {
            logError(m_logger, "execute: " + error);
            return false;
        }
        return true;
    }

    std::shared_ptr<const EngineDesc> m_desc;
    std::unique_ptr<Executor> m_executor;
    nvinfer1::ILogger* m_logger;
    // The current shape of every binding (inputs as set; outputs unused).
    std::vector<nvinfer1::Dims> m_shapes;
    // A member only to reuse its storage between runs. It is unsynchronised, as is the recorded
    // executor's counter, so one context must not run on two threads at once.
    std::vector<InputSpan> m_inputs;
};

// Answers queries from the description and makes contexts. It holds no shape state: a dynamic
// entry reads as -1 here whatever a context has been set to.
class CudaEngine : public nvinfer1::ICudaEngine {
  public:
    CudaEngine(std::shared_ptr<const EngineDesc> desc, nvinfer1::ILogger* logger)
        : m_desc(std::move(desc)), m_logger(logger) {
        ++state().engines;
    }

    int32_t getNbBindings() const override { return static_cast<int32_t>(m_desc->bindings.size()); }

    // Names match exactly; if two bindings share a name, the lower index wins.
    int32_t getBindingIndex(const char* name) const override {
        if (name == nullptr) {
            return -1;
        }
        for (size_t i = 0; i < m_desc->bindings.size(); ++i) {
            if (m_desc->bindings[i].name == name) {
                return static_cast<int32_t>(i);
            }
        }
        return -1;
    }

    // The pointer refers to a string inside the shared description, so it is valid only while the
    // engine or one of its contexts lives.
    const char* getBindingName(int32_t index) const override {
        return valid(index) ? m_desc->bindings[index].name.c_str() : nullptr;
    }

    nvinfer1::Dims getBindingDimensions(int32_t index) const override {
        return valid(index) ? m_desc->bindings[index].dims : noDims();
    }

    // A bad index also yields kFLOAT, so the result alone does not show that the binding exists.
    nvinfer1::DataType getBindingDataType(int32_t index) const override {
        return valid(index) ? m_desc->bindings[index].type : nvinfer1::DataType::kFLOAT;
    }

    bool bindingIsInput(int32_t index) const override {
        return valid(index) && m_desc->bindings[index].isInput;
    }

    // Explicit-batch engines answer 1 even when they run more; their real batch is in d[0] of the
    // bindings.
    int32_t getMaxBatchSize() const override {
        return m_desc->implicitBatch ? m_desc->maxBatchSize : 1;
    }

    bool hasImplicitBatchDimension() const override { return m_desc->implicitBatch; }

    int32_t getNbOptimizationProfiles() const override { return 1; }

    nvinfer1::Dims getProfileDimensions(int32_t index, int32_t profile,
                                        nvinfer1::OptProfileSelector select) const override {
        if (!valid(index) || profile != 0 || !m_desc->bindings[index].isInput ||
            m_desc->implicitBatch) {
            return noDims();
        }
        const BindingDesc& b = m_desc->bindings[index];
        const int k = static_cast<int>(select);
        // An enum can carry a value outside its named ones, so it is checked before it indexes the
        // three profile entries.
        if (k < 0 || k > 2) {
            return noDims();
        }
        // The profile array is unused for an input without a -1, whose minimum, optimum and
        // maximum are all its fixed dims.
        return hasOpen(b.dims) ? b.profile[k] : b.dims;
    }

    nvinfer1::IExecutionContext* createExecutionContext() override {
        return guarded(m_logger, "createExecutionContext",
                       static_cast<nvinfer1::IExecutionContext*>(nullptr),
                       [&] { return createContext(); });
    }

    void destroy() override { delete this; }

  private:
    ~CudaEngine() override { --state().engines; }

    nvinfer1::IExecutionContext* createContext() {
        if (takeFault(state().failContext)) {
            logError(m_logger, "createExecutionContext: injected failure");
            return nullptr;
        }
        // The executor is built before the context, so a failed load leaves no context behind and
        // the live count unchanged.
        std::unique_ptr<Executor> executor;
        if (m_desc->kind == ExecutorKind::kRecorded) {
            executor = makeRecordedExecutor(m_desc);
        } else {
            std::string error;
            // Each context gets a network instance of its own; only the description with the model
            // bytes is shared.
            executor = makeOnnxExecutor(m_desc, error);
            if (!executor) {
                logError(m_logger, "createExecutionContext: " + error);
                return nullptr;
            }
        }
        return new ExecutionContext(m_desc, std::move(executor), m_logger);
    }

    bool valid(int32_t index) const {
        return index >= 0 && static_cast<size_t>(index) < m_desc->bindings.size();
    }

    std::shared_ptr<const EngineDesc> m_desc;
    nvinfer1::ILogger* m_logger;
};

// Keeps no list of the engines it creates; the caller must destroy each one itself, before or
// after the runtime.
class Runtime : public nvinfer1::IRuntime {
  public:
    explicit Runtime(nvinfer1::ILogger* logger) : m_logger(logger) { ++state().runtimes; }

    nvinfer1::ICudaEngine* deserializeCudaEngine(const void* blob, std::size_t size,
                                                 nvinfer1::IPluginFactory* /*factory*/) override {
        return guarded(m_logger, "deserializeCudaEngine",
                       static_cast<nvinfer1::ICudaEngine*>(nullptr),
                       [&] { return deserialize(blob, size); });
    }

    void destroy() override { delete this; }

  private:
    ~Runtime() override { --state().runtimes; }

    nvinfer1::ICudaEngine* deserialize(const void* blob, std::size_t size) {
        // Writable only while it is parsed; the engine receives it as a pointer to const.
        auto desc = std::make_shared<EngineDesc>();
        std::string error;
        if (!parseEngine(blob, size, *desc, error)) {
            logError(m_logger, "deserializeCudaEngine: " + error);
            return nullptr;
        }
        // The trial network is discarded as soon as the test is done, and each context builds
        // another. Recorded engines have nothing to load and skip this.
        if (desc->kind == ExecutorKind::kOnnx) {
            // Load the network once now, so that a broken model fails here and not at the
            // first context.
            if (!makeOnnxExecutor(desc, error)) {
                logError(m_logger, "deserializeCudaEngine: " + error);
                return nullptr;
            }
        }
        return new CudaEngine(std::move(desc), m_logger);
    }

    nvinfer1::ILogger* m_logger;
};

}  // namespace

std::unique_ptr<Executor> makeRecordedExecutor(std::shared_ptr<const EngineDesc> desc) {
    return std::make_unique<RecordedExecutor>(std::move(desc));
}

}  // namespace detail
}  // namespace cpu
}  // namespace quarrow

// The logger arrives as void*, so the caller must have passed an nvinfer1::ILogger pointer; a
// pointer to a derived class converted straight to void* may carry a different address.
void* nvinfer1::createInferRuntime_INTERNAL(void* logger, int32_t version) {
    using namespace quarrow::cpu::detail;
    auto* log = static_cast<nvinfer1::ILogger*>(logger);
    if (log == nullptr) {
        return nullptr;
    }
    // Integer division keeps only the major version: 8601 and 8500 both give 8, so differences
    // below the major version are accepted.
    if (version / 1000 != NV_TENSORRT_MAJOR) {
        logError(log, "createInferRuntime: version code " + std::to_string(version) +
                          " is not of major version " + std::to_string(NV_TENSORRT_MAJOR));
        return nullptr;
    }
    if (takeFault(state().failRuntime)) {
        logError(log, "createInferRuntime: injected failure");
        return nullptr;
    }
    return guarded(log, "createInferRuntime", static_cast<void*>(nullptr), [&] {
        // Converted to IRuntime* before void*, because the receiver casts back to IRuntime* and
        // the address must be that of the base object.
        return static_cast<void*>(static_cast<nvinfer1::IRuntime*>(new Runtime(log)));
    });
}
