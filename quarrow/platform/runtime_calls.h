#pragma once

// The calls of the inference runtime that differ between its API generations, each as one
// small function picked at compile time from NV_TENSORRT_MAJOR (and NV_TENSORRT_MINOR
// within 8.x). Only the engine runner includes this header; everything else sees the
// runtime through the runner.
//
//   7.x, 8.0-8.4  bindings by index: getNbBindings, getBindingDimensions, bindingIsInput,
//                 getBindingDataType, getProfileDimensions; context setBindingDimensions
//                 and getBindingDimensions.
//   8.5+, 10, 11  I/O tensors by name: getNbIOTensors, getIOTensorName, getTensorShape,
//                 getTensorIOMode, getTensorDataType, getProfileShape; context
//                 setInputShape and getTensorShape. The I/O tensor index is the binding
//                 index that executeV2's bindings array follows.
//   7.x, 8.x      implicit-batch engines exist and run with execute(batch, bindings).
//   10, 11        every engine is explicit-batch (hasImplicitBatchDimension is gone in 11).
//   7.x           objects are released with destroy(); deserializeCudaEngine takes a
//                 plug-in factory. 8+: delete, and the two-argument deserializeCudaEngine.

#include <cstddef>
#include <cstdint>

#include <quarrow/platform/platform.h>

#if !defined(NV_TENSORRT_MAJOR)
#error "the inference runtime's version macros are missing"
#endif

#if NV_TENSORRT_MAJOR != 7 && NV_TENSORRT_MAJOR != 8 && NV_TENSORRT_MAJOR != 10 && \
    NV_TENSORRT_MAJOR != 11
#error "unsupported TensorRT major version: 7, 8, 10 and 11 are supported"
#endif

#if NV_TENSORRT_MAJOR >= 10 || (NV_TENSORRT_MAJOR == 8 && NV_TENSORRT_MINOR >= 5)
#define QUARROW_TRT_NAMED_TENSORS 1
#else
#define QUARROW_TRT_NAMED_TENSORS 0
#endif

#if NV_TENSORRT_MAJOR <= 8
#define QUARROW_TRT_IMPLICIT_BATCH 1
#else
#define QUARROW_TRT_IMPLICIT_BATCH 0
#endif

#if defined(QUARROW_TENSORRT_PLUGINS) && QUARROW_TENSORRT_PLUGINS && !QUARROW_PLATFORM_CPU
#include <NvInferPlugin.h>
#endif

// The implicit-batch calls of 8.x are deprecated there but are the only way to run such
// an engine; the pragmas keep that one use from failing a -Werror build.
#if defined(__GNUC__)
#define QUARROW_TRT_LEGACY_BEGIN \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")
#define QUARROW_TRT_LEGACY_END _Pragma("GCC diagnostic pop")
#else
#define QUARROW_TRT_LEGACY_BEGIN
#define QUARROW_TRT_LEGACY_END
#endif

namespace quarrow {
namespace platform {

// Registers the runtime's standard plug-ins once per process, before the first engine is
// deserialized, when the build links them; otherwise does nothing. Called under mtx.
inline void registerPlugins(nvinfer1::ILogger& logger) {
#if defined(QUARROW_TENSORRT_PLUGINS) && QUARROW_TENSORRT_PLUGINS && !QUARROW_PLATFORM_CPU
    static const bool registered = initLibNvInferPlugins(&logger, "");
    (void)registered;
#else
    (void)logger;
#endif
}

inline nvinfer1::ICudaEngine* deserializeEngine(nvinfer1::IRuntime& runtime, const void* blob,
                                                std::size_t size) {
#if NV_TENSORRT_MAJOR == 7
    return runtime.deserializeCudaEngine(blob, size, nullptr);
#else
    return runtime.deserializeCudaEngine(blob, size);
#endif
}

template <typename T>
void release(T* object) {
#if NV_TENSORRT_MAJOR == 7
    object->destroy();
#else
    delete object;
#endif
}

inline int32_t bindingCount(const nvinfer1::ICudaEngine& engine) {
#if QUARROW_TRT_NAMED_TENSORS
    return engine.getNbIOTensors();
#else
    return engine.getNbBindings();
#endif
}

// Null for an index out of range.
inline const char* bindingName(const nvinfer1::ICudaEngine& engine, int32_t index) {
#if QUARROW_TRT_NAMED_TENSORS
    return engine.getIOTensorName(index);
#else
    return engine.getBindingName(index);
#endif
}

// As the engine declares it: -1 where a dimension is dynamic; no batch dimension for an
// implicit-batch engine.
inline nvinfer1::Dims engineDims(const nvinfer1::ICudaEngine& engine, int32_t index) {
#if QUARROW_TRT_NAMED_TENSORS
    return engine.getTensorShape(bindingName(engine, index));
#else
    return engine.getBindingDimensions(index);
#endif
}

inline bool isInput(const nvinfer1::ICudaEngine& engine, int32_t index) {
#if QUARROW_TRT_NAMED_TENSORS
    return engine.getTensorIOMode(bindingName(engine, index)) == nvinfer1::TensorIOMode::kINPUT;
#else
    return engine.bindingIsInput(index);
#endif
}

inline bool isFloat(const nvinfer1::ICudaEngine& engine, int32_t index) {
#if QUARROW_TRT_NAMED_TENSORS
    return engine.getTensorDataType(bindingName(engine, index)) == nvinfer1::DataType::kFLOAT;
#else
    return engine.getBindingDataType(index) == nvinfer1::DataType::kFLOAT;
#endif
}

inline bool implicitBatch(const nvinfer1::ICudaEngine& engine) {
#if QUARROW_TRT_IMPLICIT_BATCH
    return engine.hasImplicitBatchDimension();
#else
    (void)engine;
    return false;
#endif
}

// The batch limit of an implicit-batch engine.
inline int32_t implicitMaxBatch(const nvinfer1::ICudaEngine& engine) {
#if QUARROW_TRT_IMPLICIT_BATCH
    QUARROW_TRT_LEGACY_BEGIN
    return engine.getMaxBatchSize();
    QUARROW_TRT_LEGACY_END
#else
    (void)engine;
    return 1;
#endif
}

// The largest shape optimisation profile 0 allows for an input.
inline nvinfer1::Dims profileMax(const nvinfer1::ICudaEngine& engine, int32_t index) {
#if QUARROW_TRT_NAMED_TENSORS
    return engine.getProfileShape(bindingName(engine, index), 0,
                                  nvinfer1::OptProfileSelector::kMAX);
#else
    return engine.getProfileDimensions(index, 0, nvinfer1::OptProfileSelector::kMAX);
#endif
}

inline bool setInputDims(nvinfer1::IExecutionContext& context, const nvinfer1::ICudaEngine& engine,
                         int32_t index, const nvinfer1::Dims& dims) {
#if QUARROW_TRT_NAMED_TENSORS
    return context.setInputShape(bindingName(engine, index), dims);
#else
    (void)engine;
    return context.setBindingDimensions(index, dims);
#endif
}

// The shape of a binding in this context, after its inputs' shapes were set.
inline nvinfer1::Dims contextDims(const nvinfer1::IExecutionContext& context,
                                  const nvinfer1::ICudaEngine& engine, int32_t index) {
#if QUARROW_TRT_NAMED_TENSORS
    return context.getTensorShape(bindingName(engine, index));
#else
    (void)engine;
    return context.getBindingDimensions(index);
#endif
}

// Synchronous run. An implicit-batch engine runs `batch` items; an explicit-batch one runs
// the shapes it holds and ignores `batch`. bindings: one device pointer per binding.
inline bool execute(nvinfer1::IExecutionContext& context, bool implicit, int32_t batch,
                    void** bindings) {
#if QUARROW_TRT_IMPLICIT_BATCH
    if (implicit) {
        QUARROW_TRT_LEGACY_BEGIN
        return context.execute(batch, bindings);
        QUARROW_TRT_LEGACY_END
    }
#else
    (void)implicit;
#endif
    (void)batch;
    return context.executeV2(bindings);
}

}  // namespace platform
}  // namespace quarrow
