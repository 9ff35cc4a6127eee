#pragma once

// Reading the tool's input files: regular files only, with a size cap, so a device, a
// FIFO or a directory is refused by name instead of being read without end.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Size caps of the tool's inputs. ONNX models and engines: protobuf's own 2 GiB limit;
// JSON descriptions for 'record': 256 MiB.
constexpr size_t kMaxModelBytes = size_t(2) << 30;
constexpr size_t kMaxJsonBytes = size_t(256) << 20;

// The bytes of a regular file of at most maxBytes; throws std::runtime_error naming the
// file and the reason (missing, not a regular file, too large, read error).
std::vector<uint8_t> readRegularFile(const std::string& path, size_t maxBytes);
