#pragma once

// An ONNX engine step for networks rewritten at one batch size: 'pack' folds the shapes of
// a network for a static input, so the network then only runs with that many items (1 for
// a network exported with a dynamic batch). A run of `batch` items feeds the network in
// chunks of its batch, the last chunk padded with zeros, and joins the chunks' outputs
// (every output batch first). Stored as a required payload section of the ONNX executor,
// so a reader that does not know it refuses the engine. Not installed.
//
// Section bytes, little-endian: u32 version (kNetworkBatchVersion), i32 batch (>= 1).

#include <cstdint>
#include <string>

#include <quarrow/export.h>
#include <quarrow/platform/cpu/engine_file.h>

namespace quarrow {
namespace cpu {

constexpr uint32_t kNetworkBatchSection = 2;
constexpr uint32_t kNetworkBatchVersion = 1;

QUARROW_EXPORT PayloadSection encodeNetworkBatch(int32_t batch);

// The network batch of an ONNX engine (0 when it has no such section). False with a reason
// for a malformed section, more than one, an implicit-batch engine, or a batch outside 1 ..
// the engine's batch (d[0] of the input binding, the max batch size for a dynamic one).
QUARROW_EXPORT bool findNetworkBatch(const EngineDesc& desc, int32_t& batch, std::string& error);

}  // namespace cpu
}  // namespace quarrow
