#include "support/device_bindings.h"

#include <stdexcept>
#include <string>

#include "support/engine_builders.h"

namespace quarrow {
namespace test {

EnginePtr loadEngine(nvinfer1::IRuntime& runtime, const cpu::EngineDesc& desc) {
    const std::vector<uint8_t> blob = cpu::serializeEngine(desc);
    return EnginePtr(runtime.deserializeCudaEngine(blob.data(), blob.size(), nullptr));
}

DeviceBindings::DeviceBindings(const cpu::EngineDesc& desc) {
    for (const cpu::BindingDesc& b : desc.bindings) {
        std::string error;
        if (!cpu::validateEngine(desc, error)) {
            throw std::invalid_argument("DeviceBindings: " + error);
        }
        const size_t n = cpu::fullCount(desc, b);
        void* p = nullptr;
        if (cudaMalloc(&p, n * sizeof(float)) != cudaSuccess) {
            throw std::runtime_error("DeviceBindings: cudaMalloc failed");
        }
        ptrs.push_back(p);
        sizes.push_back(n);
    }
}

DeviceBindings::~DeviceBindings() {
    for (void* p : ptrs) {
        cudaFree(p);
    }
}

std::vector<float> DeviceBindings::read(size_t binding) const {
    std::vector<float> v(sizes.at(binding));
    cudaMemcpy(v.data(), ptrs[binding], v.size() * sizeof(float), cudaMemcpyDeviceToHost);
    return v;
}

void DeviceBindings::write(size_t binding, const std::vector<float>& values) {
    if (values.size() != sizes.at(binding)) {
        throw std::invalid_argument("DeviceBindings::write: wrong element count");
    }
    cudaMemcpy(ptrs[binding], values.data(), values.size() * sizeof(float), cudaMemcpyHostToDevice);
}

void DeviceBindings::fill(size_t binding, float value) {
    write(binding, std::vector<float>(sizes.at(binding), value));
}

std::vector<std::vector<float>> runOnce(const cpu::EngineDesc& desc,
                                        const std::vector<float>& input) {
    RecordingLogger logger;
    RuntimePtr runtime(nvinfer1::createInferRuntime(logger));
    EnginePtr engine = loadEngine(*runtime, desc);
    if (!engine) {
        throw std::runtime_error("the engine does not load");
    }
    ContextPtr context(engine->createExecutionContext());
    DeviceBindings bindings(desc);
    bindings.write(0, input);
    if (!context->executeV2(bindings.data())) {
        throw std::runtime_error("the engine does not run");
    }
    std::vector<std::vector<float>> out;
    for (size_t i = 1; i < desc.bindings.size(); ++i) {
        out.push_back(bindings.read(i));
    }
    return out;
}

}  // namespace test
}  // namespace quarrow
