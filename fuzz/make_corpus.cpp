// Writes the seed corpora of the fuzz targets: make_corpus <corpus directory>.
// Seeds are small valid inputs in every layout the library reads, plus a few cut short,
// so that the fuzzers start from the interesting paths.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <quarrow/platform/cpu/engine_file.h>

namespace {

namespace fs = std::filesystem;
using quarrow::cpu::BindingDesc;
using quarrow::cpu::EngineDesc;
using quarrow::cpu::ExecutorKind;

void writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

std::vector<uint8_t> bytesOf(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

BindingDesc binding(const std::string& name, bool input, std::vector<int> d) {
    BindingDesc b;
    b.name = name;
    b.isInput = input;
    b.dims.nbDims = static_cast<int32_t>(d.size());
    for (size_t i = 0; i < d.size(); ++i) {
        b.dims.d[i] = d[i];
    }
    return b;
}

// A recorded engine whose outputs are distinct small values, sets sets of them.
EngineDesc recorded(std::vector<BindingDesc> bindings, int maxBatch, bool implicitBatch, int sets) {
    EngineDesc desc;
    desc.bindings = std::move(bindings);
    desc.maxBatchSize = maxBatch;
    desc.implicitBatch = implicitBatch;
    desc.kind = ExecutorKind::kRecorded;
    for (int s = 0; s < sets; ++s) {
        quarrow::cpu::RecordedOutputs outputs;
        for (const BindingDesc& b : desc.bindings) {
            if (b.isInput) {
                continue;
            }
            std::vector<float> tensor(quarrow::cpu::fullCount(desc, b));
            for (size_t i = 0; i < tensor.size(); ++i) {
                tensor[i] = 0.25f * static_cast<float>(i % 7) + static_cast<float>(s);
            }
            outputs.tensors.push_back(tensor);
        }
        desc.recorded.push_back(outputs);
    }
    return desc;
}

// Every d[0] -1; profile 0 allows 1 .. 4 items; one int32 output. The recorded tensors
// hold the largest batch.
EngineDesc dynamicBatch() {
    EngineDesc desc = recorded({binding("input", true, {4, 2, 2, 3}),
                                binding("output", false, {4, 2}), binding("labels", false, {4, 1})},
                               4, false, 1);
    for (BindingDesc& b : desc.bindings) {
        b.dims.d[0] = -1;
    }
    BindingDesc& in = desc.bindings[0];
    in.profile[0] = in.profile[1] = in.profile[2] = in.dims;
    in.profile[0].d[0] = 1;
    in.profile[1].d[0] = 2;
    in.profile[2].d[0] = 4;
    desc.bindings[2].type = nvinfer1::DataType::kINT32;
    return desc;
}

void engineSeeds(const fs::path& dir) {
    fs::create_directories(dir);
    const std::vector<std::pair<std::string, EngineDesc>> engines = {
        {"detection",
         recorded({binding("images", true, {1, 8, 8, 3}), binding("scores", false, {1, 4, 3}),
                   binding("boxes", false, {1, 4, 1, 4})},
                  1, false, 1)},
        {"classification",
         recorded({binding("input", true, {2, 4, 4, 3}), binding("output", false, {2, 5})}, 2,
                  false, 2)},
        {"vehicle",
         recorded({binding("input", true, {3, 4, 4}), binding("output", false, {6, 1, 1})}, 1, true,
                  1)},
        {"feature",
         recorded({binding("input", true, {1, 3, 4, 4}), binding("output", false, {1, 8})}, 1,
                  false, 3)},
        // Implicit batch with a max batch of its own, and a dynamic batch with a profile.
        {"implicit-batch",
         recorded({binding("input", true, {4, 4, 3}), binding("output", false, {5})}, 3, true, 1)},
        {"dynamic-batch", dynamicBatch()},
    };
    for (const auto& named : engines) {
        const std::vector<uint8_t> bytes = quarrow::cpu::serializeEngine(named.second);
        writeBytes(dir / (named.first + ".engine"), bytes);
        // The same container cut inside its header and inside its payload.
        writeBytes(dir / (named.first + "-cut-header.engine"),
                   std::vector<uint8_t>(bytes.begin(), bytes.begin() + 24));
        writeBytes(dir / (named.first + "-cut-payload.engine"),
                   std::vector<uint8_t>(bytes.begin(), bytes.end() - 3));
    }
    // An ONNX container (its model bytes are not parsed by the fuzz target) with an
    // optional section.
    EngineDesc onnx;
    onnx.bindings = {binding("input", true, {1, 4, 4, 3}), binding("output", false, {1, 2})};
    onnx.kind = ExecutorKind::kOnnx;
    onnx.onnx.model = bytesOf("not a real network");
    onnx.onnx.nhwcToNchw = true;
    onnx.onnx.inputScale = 0.5f;
    onnx.onnx.inputMean = {1.0f, 2.0f, 3.0f};
    onnx.onnx.outputNames = {"logits"};
    onnx.onnx.sections = {{7, false, bytesOf("optional step")}};
    writeBytes(dir / "onnx.engine", quarrow::cpu::serializeEngine(onnx));
    writeBytes(dir / "empty.engine", {});
    writeBytes(dir / "magic-only.engine", bytesOf("QRWENGIN"));
}

// Mean-image seeds: three geometry bytes (width - 1, height - 1, channels - 1), then the
// file.
void meanSeeds(const fs::path& dir) {
    fs::create_directories(dir);
    auto seed = [&](const std::string& name, int w, int h, int c, const std::string& file) {
        std::vector<uint8_t> bytes = {static_cast<uint8_t>(w - 1), static_cast<uint8_t>(h - 1),
                                      static_cast<uint8_t>(c - 1)};
        bytes.insert(bytes.end(), file.begin(), file.end());
        writeBytes(dir / name, bytes);
    };
    std::string binary, text;
    for (int i = 0; i < 4 * 3 * 3; ++i) {
        binary.push_back(static_cast<char>(i * 7));
        text += std::to_string(i * 7) + (i % 5 == 4 ? "\n" : " ");
    }
    seed("p6.ppm", 4, 3, 3, "P6\n4 3\n255\n" + binary);
    seed("p3.ppm", 4, 3, 3, "P3\n4 3\n255\n" + text);
    seed("p6-gray-geometry.ppm", 4, 3, 1, "P6\n4 3\n255\n" + binary.substr(0, 12));
    seed("p6-short.ppm", 4, 3, 3, "P6\n4 3\n255\n" + binary.substr(0, 20));
    seed("p6-mismatch.ppm", 4, 3, 3, "P6\n5 3\n255\n" + binary);
    seed("p6-huge.ppm", 16, 16, 4, "P6\n4294967295 4294967295\n255\n" + binary);
    seed("p5.ppm", 4, 3, 3, "P5\n4 3\n255\n" + binary);
    seed("header-only.ppm", 4, 3, 3, "P6\n4 3\n");
}

// Front-end seeds in fuzz_front_ends' layout: a front end, flags, then per image rows,
// columns, depth index (0: 8U, 1: 16U, 2: 32F), channels - 1 and the view byte, then a
// short pixel pattern.
void frontEndSeeds(const fs::path& dir) {
    fs::create_directories(dir);
    struct Image {
        uint8_t rows, cols, depth, channels, view;
    };
    struct Set {
        const char* name;
        uint8_t flags;
        std::vector<Image> images;
    };
    const std::vector<Set> sets = {
        {"bgr", 0, {{32, 40, 0, 2, 0}}},
        {"bgr-past-table", 1, {{32, 40, 0, 2, 0}}},
        {"empty-and-tiny", 0, {{0, 0, 0, 2, 0}, {1, 1, 0, 2, 0}, {1, 64, 0, 2, 0}}},
        {"gray-and-bgra", 0, {{20, 30, 0, 0, 0}, {20, 30, 0, 3, 0}}},
        {"deep", 0, {{16, 16, 1, 2, 0}, {16, 16, 2, 2, 0}}},
        {"views", 0, {{24, 24, 0, 2, 1 | (3 << 1) | (5 << 4)}, {9, 33, 0, 2, 1 | (7 << 1)}}},
    };
    std::vector<uint8_t> pattern;
    for (int i = 0; i < 97; ++i) {
        pattern.push_back(static_cast<uint8_t>(i * 37 + 11));
    }
    for (uint8_t kind = 0; kind < 6; ++kind) {
        for (const Set& set : sets) {
            std::vector<uint8_t> bytes = {kind, set.flags, static_cast<uint8_t>(set.images.size())};
            for (const Image& img : set.images) {
                bytes.insert(bytes.end(), {img.rows, img.cols, img.depth, img.channels, img.view});
            }
            bytes.insert(bytes.end(), pattern.begin(), pattern.end());
            writeBytes(dir / (std::to_string(kind) + "-" + set.name), bytes);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const fs::path root(argv[1]);
    engineSeeds(root / "engine_container");
    meanSeeds(root / "mean_image");
    frontEndSeeds(root / "front_ends");
    return 0;
}
