#include "onnx_export.h"

#include <climits>
#include <map>
#include <set>

#include <onnx/checker.h>
#include <onnx/onnx_pb.h>

#include <quarrow/platform/cpu/network_batch.h>
#include <quarrow/platform/cpu/yolo_decode.h>

namespace {

using onnx::GraphProto;
using onnx::NodeProto;
using onnx::TensorProto;
using quarrow::cpu::BindingDesc;
using quarrow::cpu::EngineDesc;

// Builds the added nodes; every name it makes starts with "quarrow_" and is checked
// against the network's own.
class GraphWriter {
  public:
    GraphWriter(GraphProto& g, int64_t opset) : m_g(g), m_opset(opset) {
        for (const auto& n : g.node()) {
            m_taken.insert(n.output().begin(), n.output().end());
            m_taken.insert(n.input().begin(), n.input().end());
        }
        for (const auto& t : g.initializer()) {
            m_taken.insert(t.name());
        }
        for (const auto& i : g.input()) {
            m_taken.insert(i.name());
        }
    }

    bool taken(const std::string& name) const { return m_taken.count(name) != 0; }
    void reserve(const std::string& name) { m_taken.insert(name); }

    std::string fresh(const std::string& base) {
        std::string name = "quarrow_" + base;
        for (int k = 1; m_taken.count(name); ++k) {
            name = "quarrow_" + base + "_" + std::to_string(k);
        }
        m_taken.insert(name);
        return name;
    }

    std::string floats(const std::string& base, const std::vector<int64_t>& dims,
                       const std::vector<float>& values) {
        TensorProto* t = m_g.add_initializer();
        t->set_name(fresh(base));
        t->set_data_type(TensorProto::FLOAT);
        for (int64_t d : dims) {
            t->add_dims(d);
        }
        for (float v : values) {
            t->add_float_data(v);
        }
        return t->name();
    }

    std::string ints(const std::string& base, const std::vector<int64_t>& values) {
        TensorProto* t = m_g.add_initializer();
        t->set_name(fresh(base));
        t->set_data_type(TensorProto::INT64);
        t->add_dims(static_cast<int64_t>(values.size()));
        for (int64_t v : values) {
            t->add_int64_data(v);
        }
        return t->name();
    }

    // A node appended to `nodes` (added to the graph by the caller, in order).
    NodeProto& node(std::vector<NodeProto>& nodes, const std::string& op,
                    const std::vector<std::string>& in, const std::string& out) {
        nodes.emplace_back();
        NodeProto& n = nodes.back();
        n.set_op_type(op);
        n.set_name(fresh(op));
        for (const std::string& i : in) {
            n.add_input(i);
        }
        n.add_output(out);
        return n;
    }

    static void intsAttr(NodeProto& n, const std::string& name, const std::vector<int64_t>& v) {
        auto* a = n.add_attribute();
        a->set_name(name);
        a->set_type(onnx::AttributeProto::INTS);
        for (int64_t x : v) {
            a->add_ints(x);
        }
    }
    static void intAttr(NodeProto& n, const std::string& name, int64_t v) {
        auto* a = n.add_attribute();
        a->set_name(name);
        a->set_type(onnx::AttributeProto::INT);
        a->set_i(v);
    }

    // data[..., start:end] along axis, in the form the opset takes.
    std::string slice(std::vector<NodeProto>& nodes, const std::string& data, int64_t axis,
                      int64_t start, int64_t end, const std::string& base) {
        const std::string out = fresh(base);
        if (m_opset < 10) {
            NodeProto& n = node(nodes, "Slice", {data}, out);
            intsAttr(n, "starts", {start});
            intsAttr(n, "ends", {end});
            intsAttr(n, "axes", {axis});
        } else {
            node(nodes, "Slice",
                 {data, ints("start", {start}), ints("end", {end}), ints("axis", {axis})}, out);
        }
        return out;
    }

  private:
    GraphProto& m_g;
    int64_t m_opset;
    std::set<std::string> m_taken;
};

int64_t defaultOpset(const onnx::ModelProto& m) {
    for (const auto& o : m.opset_import()) {
        if (o.domain().empty() || o.domain() == "ai.onnx") {
            return o.version();
        }
    }
    return 0;
}

// The opset-13+ inputs that 'pack' moved to attributes for OpenCV, back as inputs.
void restoreInputs(GraphWriter& w, GraphProto& g, int64_t opset) {
    const std::map<std::string, std::pair<std::string, int64_t>> moved{
        {"Split", {"split", 13}},          {"Squeeze", {"axes", 13}},
        {"Unsqueeze", {"axes", 13}},       {"ReduceSum", {"axes", 13}},
        {"ReduceMean", {"axes", 18}},      {"ReduceMax", {"axes", 18}},
        {"ReduceMin", {"axes", 18}},       {"ReduceProd", {"axes", 18}},
        {"ReduceL1", {"axes", 18}},        {"ReduceL2", {"axes", 18}},
        {"ReduceLogSum", {"axes", 18}},    {"ReduceLogSumExp", {"axes", 18}},
        {"ReduceSumSquare", {"axes", 18}},
    };
    for (auto& n : *g.mutable_node()) {
        const auto rule = moved.find(n.op_type());
        if (rule == moved.end() || !n.domain().empty() || opset < rule->second.second) {
            continue;
        }
        auto* attrs = n.mutable_attribute();
        for (int k = 0; k < attrs->size(); ++k) {
            if (attrs->Get(k).name() != rule->second.first) {
                continue;
            }
            const std::vector<int64_t> values(attrs->Get(k).ints().begin(),
                                              attrs->Get(k).ints().end());
            attrs->DeleteSubrange(k, 1);
            while (n.input_size() < 1) {
                n.add_input("");
            }
            n.mutable_input()->DeleteSubrange(1, n.input_size() - 1);
            n.add_input(w.ints(rule->second.first, values));
            break;
        }
    }
}

void setShape(onnx::ValueInfoProto& vi, const nvinfer1::Dims& d) {
    auto* t = vi.mutable_type()->mutable_tensor_type();
    t->set_elem_type(TensorProto::FLOAT);
    auto* s = t->mutable_shape();
    s->clear_dim();
    for (int i = 0; i < d.nbDims; ++i) {
        if (d.d[i] < 0) {
            s->add_dim()->set_dim_param("batch");
        } else {
            s->add_dim()->set_dim_value(d.d[i]);
        }
    }
}

}  // namespace

std::vector<uint8_t> exportEngineOnnx(const EngineDesc& desc) {
    if (desc.kind != quarrow::cpu::ExecutorKind::kOnnx) {
        throw OnnxModelError("a recorded engine holds output tensors, not a network");
    }
    if (desc.implicitBatch) {
        throw OnnxModelError(
            "an implicit-batch engine has no batch dimension to export; pack "
            "it with a batch dimension");
    }
    std::string error;
    int32_t networkBatch = 0;
    quarrow::cpu::YoloDecode decode;
    bool decoded = false;
    if (!quarrow::cpu::findNetworkBatch(desc, networkBatch, error) ||
        !quarrow::cpu::findYoloDecode(desc, decode, decoded, error)) {
        throw OnnxModelError(error);
    }
    const BindingDesc* input = nullptr;
    std::vector<const BindingDesc*> outputs;
    for (const BindingDesc& b : desc.bindings) {
        if (b.isInput) {
            input = &b;
        } else {
            outputs.push_back(&b);
        }
    }
    // A network rewritten for fewer items than the engine's batch runs once per item in
    // the exported graph; a dynamic batch cannot be rebuilt from it.
    const int32_t engineBatch = input->dims.d[0];
    const bool perItem = networkBatch != 0 && networkBatch != engineBatch;
    if (perItem && (engineBatch < 0 || networkBatch != 1)) {
        throw OnnxModelError("the engine runs its network " + std::to_string(networkBatch) +
                             " item(s) at a time for a " +
                             (engineBatch < 0 ? std::string("dynamic batch")
                                              : "batch of " + std::to_string(engineBatch)) +
                             "; export an engine packed with --no-normalize");
    }

    onnx::ModelProto m;
    const std::vector<uint8_t>& bytes = desc.onnx.model;
    if (bytes.empty() || bytes.size() > size_t(INT_MAX) ||
        !m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        throw OnnxModelError("the engine's network is not an ONNX model");
    }
    GraphProto& g = *m.mutable_graph();
    const int64_t opset = defaultOpset(m);
    GraphWriter w(g, opset);

    std::set<std::string> inits;
    for (const auto& t : g.initializer()) {
        inits.insert(t.name());
    }
    int netInput = -1;
    for (int k = 0; k < g.input_size(); ++k) {
        if (!inits.count(g.input(k).name())) {
            if (netInput >= 0) {
                throw OnnxModelError("the engine's network has more than one input");
            }
            netInput = k;
        }
    }
    if (netInput < 0) {
        throw OnnxModelError("the engine's network has no input");
    }
    // Binding names become the graph's input and outputs: a network value of the same name
    // is renamed first.
    std::map<std::string, std::string> renamed;
    for (const BindingDesc& b : desc.bindings) {
        if (w.taken(b.name)) {
            renamed[b.name] = w.fresh("net_" + b.name);
        }
    }
    const auto rename = [&](std::string& name) {
        const auto r = renamed.find(name);
        if (r != renamed.end()) {
            name = r->second;
        }
    };
    for (auto& n : *g.mutable_node()) {
        for (auto& i : *n.mutable_input()) {
            rename(i);
        }
        for (auto& o : *n.mutable_output()) {
            rename(o);
        }
    }
    for (auto& t : *g.mutable_initializer()) {
        rename(*t.mutable_name());
    }
    for (auto& i : *g.mutable_input()) {
        rename(*i.mutable_name());
    }
    for (const BindingDesc& b : desc.bindings) {
        w.reserve(b.name);
    }
    std::vector<std::string> netOutputs = desc.onnx.outputNames;
    for (std::string& name : netOutputs) {
        rename(name);
    }
    const std::string netInputName = g.input(netInput).name();
    restoreInputs(w, g, opset);

    // Input adaptation: (x - mean[c]) * scale, as the executor computes it in float, then
    // NHWC -> NCHW.
    std::vector<NodeProto> front;
    const std::string bindingName = input->name;
    std::string x = bindingName;
    const int rank = input->dims.nbDims;
    const auto& onnxDesc = desc.onnx;
    if (!onnxDesc.inputMean.empty()) {
        const int64_t c = static_cast<int64_t>(onnxDesc.inputMean.size());
        // Channels: the last dimension of an NHWC binding, else the first item dimension.
        std::vector<int64_t> dims{c};
        if (!onnxDesc.nhwcToNchw) {
            dims.resize(static_cast<size_t>(rank - 1), 1);
        }
        const std::string out = w.fresh("centred");
        w.node(front, "Sub", {x, w.floats("mean", dims, onnxDesc.inputMean)}, out);
        x = out;
    }
    if (onnxDesc.inputScale != 1.0f) {
        const std::string out = w.fresh("scaled");
        w.node(front, "Mul", {x, w.floats("scale", {}, {onnxDesc.inputScale})}, out);
        x = out;
    }
    if (onnxDesc.nhwcToNchw) {
        const std::string out = w.fresh("nchw");
        GraphWriter::intsAttr(w.node(front, "Transpose", {x}, out), "perm", {0, 3, 1, 2});
        x = out;
    }
    // The network reads the adapted tensor under its own input name, or one item of it
    // per copy of the network.
    std::vector<NodeProto> body;
    std::vector<std::string> joined = netOutputs;
    if (!perItem) {
        if (x != bindingName) {
            front.back().set_output(0, netInputName);
        } else {
            w.node(front, "Identity", {x}, netInputName);
        }
        body.assign(g.node().begin(), g.node().end());
    } else {
        std::set<std::string> constant;
        for (const auto& t : g.initializer()) {
            constant.insert(t.name());
        }
        std::vector<std::vector<std::string>> parts(netOutputs.size());
        for (int32_t k = 0; k < engineBatch; ++k) {
            const std::string prefix = w.fresh("item" + std::to_string(k)) + "_";
            const std::string item = w.slice(front, x, 0, k, k + 1, "item");
            const auto local = [&](const std::string& name) {
                if (name.empty() || constant.count(name)) {
                    return name;
                }
                return name == netInputName ? item : prefix + name;
            };
            for (const NodeProto& n : g.node()) {
                NodeProto copy = n;
                // Unnamed nodes too get a name of their own per copy.
                copy.set_name(prefix +
                              (n.name().empty() && n.output_size() > 0 ? n.output(0) : n.name()));
                for (auto& i : *copy.mutable_input()) {
                    i = local(i);
                }
                for (auto& o : *copy.mutable_output()) {
                    o = local(o);
                }
                body.push_back(std::move(copy));
            }
            for (size_t i = 0; i < netOutputs.size(); ++i) {
                parts[i].push_back(local(netOutputs[i]));
            }
        }
        for (size_t i = 0; i < netOutputs.size(); ++i) {
            joined[i] = w.fresh("joined");
            GraphWriter::intAttr(w.node(body, "Concat", parts[i], joined[i]), "axis", 0);
        }
    }

    // Outputs: each binding from its network output, or the YOLO decode.
    std::vector<NodeProto> back;
    const auto batchDim = [&](const BindingDesc& b) -> int64_t {
        return b.dims.d[0] < 0 ? -1 : b.dims.d[0];
    };
    std::vector<std::pair<std::string, const BindingDesc*>> produced;
    if (!decoded) {
        for (size_t i = 0; i < outputs.size(); ++i) {
            const BindingDesc& b = *outputs[i];
            std::vector<int64_t> shape{batchDim(b)};
            for (int k = 1; k < b.dims.nbDims; ++k) {
                shape.push_back(b.dims.d[k]);
            }
            const std::string out = w.fresh("out_" + b.name);
            w.node(back, "Reshape", {joined[i], w.ints("shape", shape)}, out);
            produced.emplace_back(out, &b);
        }
    } else {
        const bool rows = decode.layout == quarrow::cpu::YoloLayout::kRows;
        std::string raw = joined[0];
        if (!rows) {
            const std::string t = w.fresh("candidates");
            GraphWriter::intsAttr(w.node(back, "Transpose", {raw}, t), "perm", {0, 2, 1});
            raw = t;
        }
        const int64_t first = rows ? 5 : 4;
        const int64_t values = static_cast<int64_t>(decode.rawValues());
        const std::string centre = w.slice(back, raw, 2, 0, 2, "centre");
        const std::string size = w.slice(back, raw, 2, 2, 4, "size");
        const std::string half = w.fresh("half");
        w.node(back, "Div", {size, w.floats("two", {}, {2.0f})}, half);
        const std::string lo = w.fresh("corner1"), hi = w.fresh("corner2");
        w.node(back, "Sub", {centre, half}, lo);
        w.node(back, "Add", {centre, half}, hi);
        const std::string corners = w.fresh("corners");
        GraphWriter::intAttr(w.node(back, "Concat", {lo, hi}, corners), "axis", 2);
        const BindingDesc& scoresB = *outputs[0];
        const BindingDesc& boxesB = *outputs[1];
        const std::string boxes = w.fresh("out_boxes");
        w.node(back, "Reshape",
               {corners, w.ints("shape", {batchDim(boxesB), boxesB.dims.d[1], 1, 4})}, boxes);
        std::string cls;
        if (decode.selected.empty()) {
            cls = w.slice(back, raw, 2, first, values, "classes");
        } else {
            // One slice per kept class, in output order (a Gather of several indices is
            // what OpenCV 4.6 does not read).
            std::vector<std::string> picked;
            for (uint32_t c : decode.selected) {
                picked.push_back(w.slice(back, raw, 2, first + c, first + c + 1, "class"));
            }
            if (picked.size() == 1) {
                cls = picked[0];
            } else {
                cls = w.fresh("classes");
                GraphWriter::intAttr(w.node(back, "Concat", picked, cls), "axis", 2);
            }
        }
        std::string scores = cls;
        if (rows) {
            const std::string obj = w.slice(back, raw, 2, 4, 5, "objectness");
            scores = w.fresh("out_scores");
            w.node(back, "Mul", {obj, cls}, scores);
        }
        produced.emplace_back(scores, &scoresB);
        produced.emplace_back(boxes, &boxesB);
    }
    // The bindings' names on the graph's outputs.
    std::vector<NodeProto> named;
    for (const auto& p : produced) {
        w.node(named, "Identity", {p.first}, p.second->name);
    }

    GraphProto out;
    out.set_name(g.name().empty() ? "quarrow_engine" : g.name());
    for (const NodeProto& n : front) {
        *out.add_node() = n;
    }
    for (const NodeProto& n : body) {
        *out.add_node() = n;
    }
    for (const NodeProto& n : back) {
        *out.add_node() = n;
    }
    for (const NodeProto& n : named) {
        *out.add_node() = n;
    }
    *out.mutable_initializer() = g.initializer();
    onnx::ValueInfoProto* in = out.add_input();
    in->set_name(input->name);
    setShape(*in, input->dims);
    // Before IR version 4 every initializer is also a graph input.
    std::set<std::string> initNames;
    for (const auto& t : g.initializer()) {
        initNames.insert(t.name());
    }
    for (const auto& i : g.input()) {
        if (initNames.count(i.name())) {
            *out.add_input() = i;
        }
    }
    for (const auto& p : produced) {
        onnx::ValueInfoProto* o = out.add_output();
        o->set_name(p.second->name);
        setShape(*o, p.second->dims);
    }
    g.Swap(&out);
    try {
        onnx::checker::check_model(m);
    } catch (const std::exception& e) {
        throw OnnxModelError(std::string("the exported network fails the ONNX checker: ") +
                             e.what());
    }
    std::string serialized;
    if (!m.SerializeToString(&serialized)) {
        throw OnnxModelError("the exported network cannot be serialised");
    }
    return std::vector<uint8_t>(serialized.begin(), serialized.end());
}
