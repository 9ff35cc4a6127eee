/*
 * Writes and reads back the payload section that fixes how many items an ONNX network takes per
 * run. The encoder appends two four-byte words, version then batch, and does no range check, so a
 * bad batch surfaces only at lookup. The lookup scans the engine's sections and accepts the value
 * only after the size, version and input binding checks pass.
 */
#include <quarrow/platform/cpu/network_batch.h>

#include <quarrow/platform/cpu/byte_order.h>

namespace quarrow {
namespace cpu {

PayloadSection encodeNetworkBatch(int32_t batch) {
    PayloadSection s;
    s.tag = kNetworkBatchSection;
    s.required = true;
    putU32(s.bytes, kNetworkBatchVersion);
    putU32(s.bytes, static_cast<uint32_t>(batch));
    return s;
}

bool findNetworkBatch(const EngineDesc& desc, int32_t& batch, std::string& error) {
    // Zero is the answer for an engine without the section, and it also stays in place on every
    // failure.
    batch = 0;
    const PayloadSection* section = nullptr;
    for (const PayloadSection& s : desc.onnx.sections) {
        if (s.tag != kNetworkBatchSection) {
            continue;
        }
        if (section != nullptr) {
            error = "the ONNX engine has more than one network batch section";
            return false;
        }
        section = &s;
    }
    if (section == nullptr) {
        return true;
    }
    const std::vector<uint8_t>& b = section->bytes;
    if (b.size() != 8) {
        error = "network batch section of " + std::to_string(b.size()) + " bytes, not 8";
        return false;
    }
    if (getU32(&b[0]) != kNetworkBatchVersion) {
        error =
            "network batch section version " + std::to_string(getU32(&b[0])) + " is not supported";
        return false;
    }
    // A stored word above the int32 range turns negative here and fails the lower bound below.
    const int32_t value = static_cast<int32_t>(getU32(&b[4]));
    if (desc.implicitBatch) {
        error = "a network batch needs bindings with a batch dimension";
        return false;
    }
    const BindingDesc* input = nullptr;
    for (const BindingDesc& d : desc.bindings) {
        if (d.isInput) {
            input = &d;
        }
    }
    // A dynamic batch (-1) runs up to the max batch size.
    const int32_t limit = input == nullptr       ? 0
                          : input->dims.d[0] > 0 ? input->dims.d[0]
                                                 : desc.maxBatchSize;
    if (value < 1 || value > limit) {
        error =
            "network batch " + std::to_string(value) + " is outside 1 .. d[0] of the input binding";
        return false;
    }
    batch = value;
    return true;
}

}  // namespace cpu
}  // namespace quarrow
