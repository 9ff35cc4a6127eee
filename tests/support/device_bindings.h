#pragma once

// Running CPU engines directly in tests: owning handles for runtime objects and device
// buffers sized for every binding of an engine.

#include <memory>
#include <vector>

#include <quarrow/platform/cpu/engine_file.h>
#include <quarrow/platform/platform.h>

namespace quarrow {
namespace test {

struct DestroyObject {
    template <typename T>
    void operator()(T* p) const {
        p->destroy();
    }
};
using RuntimePtr = std::unique_ptr<nvinfer1::IRuntime, DestroyObject>;
using EnginePtr = std::unique_ptr<nvinfer1::ICudaEngine, DestroyObject>;
using ContextPtr = std::unique_ptr<nvinfer1::IExecutionContext, DestroyObject>;

// Serialises desc and deserialises it with runtime; null when the runtime refuses it.
EnginePtr loadEngine(nvinfer1::IRuntime& runtime, const cpu::EngineDesc& desc);

// One device buffer per binding of desc, each its binding's size at the full batch;
// freed on destruction.
class DeviceBindings {
  public:
    explicit DeviceBindings(const cpu::EngineDesc& desc);
    ~DeviceBindings();
    DeviceBindings(const DeviceBindings&) = delete;
    DeviceBindings& operator=(const DeviceBindings&) = delete;

    std::vector<float> read(size_t binding) const;
    void write(size_t binding, const std::vector<float>& values);
    void fill(size_t binding, float value);
    void** data() { return ptrs.data(); }

    std::vector<void*> ptrs;
    std::vector<size_t> sizes;  // in floats
};

// Loads desc, runs one fresh context with executeV2 on input (binding 0, the full batch)
// and returns every later binding's values in binding order. Throws std::runtime_error
// when the engine does not load or does not run.
std::vector<std::vector<float>> runOnce(const cpu::EngineDesc& desc,
                                        const std::vector<float>& input);

}  // namespace test
}  // namespace quarrow
