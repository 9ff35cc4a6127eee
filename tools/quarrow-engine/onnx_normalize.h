#pragma once

// ONNX graph normalisation for 'pack': rewrites of a network, each a small named pass, into
// forms OpenCV 4.6's ONNX importer reads. Every rewrite keeps what the network computes for
// the packed input shape. Also reads a network's signature for the checks of 'pack'.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// A file that is not a readable ONNX model, or a graph the passes cannot work on.
struct OnnxModelError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct OnnxTensorInfo {
    std::string name;
    // One entry per dimension; -1 where the file gives no fixed size (a named or missing
    // dimension). Empty when the file gives no shape.
    std::vector<int64_t> dims;
    bool hasShape = false;
};

struct OnnxSignature {
    std::vector<OnnxTensorInfo> inputs;   // graph inputs that are not initializers
    std::vector<OnnxTensorInfo> outputs;  // graph outputs, in order
    int64_t opset = 0;                    // of the default domain
    // Every value name the graph produces (node outputs), for outputs below the graph's own.
    std::vector<std::string> values;
};

// Parses the bytes of an ONNX model; throws OnnxModelError with the reason.
OnnxSignature readOnnxSignature(const std::vector<uint8_t>& model);

// What one pass changed: its name and one line per change.
struct PassReport {
    std::string name;
    std::vector<std::string> changes;
};

struct NormalizeResult {
    std::vector<uint8_t> model;
    std::vector<PassReport> passes;  // every pass in run order, with what it changed
};

// Runs the passes on a network with one input, taken at the given static shape (batch
// included, network layout):
//   static-input-shape     the input (and the batch of the outputs) at that shape
//   drop-identity          Identity nodes removed, their consumers read the source
//   fold-constants         Shape of static tensors and every node whose inputs are all
//                          constants (Shape/Gather/Concat/Range/ConstantOfShape chains,
//                          Expand, Where, arithmetic) replaced by initializers
//   expand-constants       a constant operand of Add/Sub/Mul/Div that broadcasts against
//                          the other operand stored at the full output shape
//   inputs-to-attributes   constant inputs that opset 13+ added (Split sizes, Squeeze and
//                          Unsqueeze axes, Reduce* axes) moved back to attributes
// Throws OnnxModelError for a model that cannot be parsed or has no single input.
NormalizeResult normalizeOnnx(const std::vector<uint8_t>& model,
                              const std::vector<int64_t>& inputShape);
