// The ONNX graph rewrites of 'quarrow-engine pack' and the export on arbitrary model bytes:
// a file that is not a model, or a graph with hostile shapes, indices or sizes, gives an
// OnnxModelError or a rewritten model, never a crash or a runaway allocation. The first
// byte chooses the packed input shape (batch 1..4, then 1..16 per dimension for up to
// four dimensions, as the network declares); the rest is the model.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <quarrow/platform/cpu/engine_file.h>

#include "onnx_export.h"
#include "onnx_normalize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::vector<uint8_t> model(data + 1, data + size);
    try {
        const OnnxSignature sig = readOnnxSignature(model);
        if (sig.inputs.size() != 1) {
            return 0;
        }
        std::vector<int64_t> shape{1 + data[0] % 4};
        for (size_t k = 1; k < sig.inputs[0].dims.size() && k < 8; ++k) {
            const int64_t d = sig.inputs[0].dims[k];
            shape.push_back(d > 0 && d <= 64 ? d : 1 + (data[0] >> 2) % 16);
        }
        const NormalizeResult r = normalizeOnnx(model, shape);
        // The rewritten model in an engine, exported again.
        quarrow::cpu::EngineDesc desc;
        desc.kind = quarrow::cpu::ExecutorKind::kOnnx;
        desc.maxBatchSize = static_cast<int32_t>(shape[0]);
        quarrow::cpu::BindingDesc in;
        in.isInput = true;
        in.name = sig.inputs[0].name;
        in.dims.nbDims = static_cast<int32_t>(shape.size());
        for (size_t k = 0; k < shape.size(); ++k) {
            in.dims.d[k] = static_cast<int32_t>(shape[k]);
        }
        desc.bindings.push_back(in);
        for (const OnnxTensorInfo& o : sig.outputs) {
            quarrow::cpu::BindingDesc b;
            b.name = "binding_" + o.name;
            b.dims.nbDims = 2;
            b.dims.d[0] = desc.maxBatchSize;
            b.dims.d[1] = 1;
            desc.bindings.push_back(b);
            desc.onnx.outputNames.push_back(o.name);
        }
        desc.onnx.model = r.model;
        if (desc.bindings.size() > 1) {
            exportEngineOnnx(desc);
        }
    } catch (const OnnxModelError&) {
    }
    return 0;
}
