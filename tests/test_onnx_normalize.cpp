// The graph rewrites of 'quarrow-engine pack', each on a minimal network that OpenCV 4.6
// cannot run as written: it fails (or computes something else) before the rewrite and
// matches the network's own result after it.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "onnx_normalize.h"

namespace {

using onnx::TensorProto;

// A graph under construction, one float input, written as an opset-`opset` model.
struct Net {
    explicit Net(int64_t opsetVersion) : opset(opsetVersion) {}
    int64_t opset;
    onnx::GraphProto g;

    void input(const std::string& name, const std::vector<std::string>& dims) {
        auto* vi = g.add_input();
        vi->set_name(name);
        auto* t = vi->mutable_type()->mutable_tensor_type();
        t->set_elem_type(TensorProto::FLOAT);
        for (const std::string& d : dims) {
            auto* dim = t->mutable_shape()->add_dim();
            if (!d.empty() && std::isdigit(static_cast<unsigned char>(d[0]))) {
                dim->set_dim_value(std::stoll(d));
            } else {
                dim->set_dim_param(d);
            }
        }
    }
    void output(const std::string& name) {
        auto* vi = g.add_output();
        vi->set_name(name);
        vi->mutable_type()->mutable_tensor_type()->set_elem_type(TensorProto::FLOAT);
    }
    void ints(const std::string& name, const std::vector<int64_t>& values) {
        auto* t = g.add_initializer();
        t->set_name(name);
        t->set_data_type(TensorProto::INT64);
        t->add_dims(static_cast<int64_t>(values.size()));
        for (int64_t v : values) {
            t->add_int64_data(v);
        }
    }
    void floats(const std::string& name, const std::vector<int64_t>& dims,
                const std::vector<float>& values) {
        auto* t = g.add_initializer();
        t->set_name(name);
        t->set_data_type(TensorProto::FLOAT);
        for (int64_t d : dims) {
            t->add_dims(d);
        }
        for (float v : values) {
            t->add_float_data(v);
        }
    }
    onnx::NodeProto* node(const std::string& op, const std::vector<std::string>& in,
                          const std::vector<std::string>& out) {
        auto* n = g.add_node();
        n->set_op_type(op);
        n->set_name(op + "_" + std::to_string(g.node_size()));
        for (const std::string& i : in) {
            n->add_input(i);
        }
        for (const std::string& o : out) {
            n->add_output(o);
        }
        return n;
    }
    static void attr(onnx::NodeProto* n, const std::string& name, int64_t v) {
        auto* a = n->add_attribute();
        a->set_name(name);
        a->set_type(onnx::AttributeProto::INT);
        a->set_i(v);
    }
    std::vector<uint8_t> bytes() const {
        onnx::ModelProto m;
        m.set_ir_version(8);
        auto* o = m.add_opset_import();
        o->set_domain("");
        o->set_version(opset);
        *m.mutable_graph() = g;
        std::string s;
        m.SerializeToString(&s);
        return std::vector<uint8_t>(s.begin(), s.end());
    }
};

// Runs a network through OpenCV 4.6 on input (shape given); false when OpenCV refuses it.
bool runOpenCv(const std::vector<uint8_t>& model, const std::vector<int>& shape,
               std::vector<float> input, const std::vector<std::string>& outputs,
               std::vector<std::vector<float>>& results) {
    try {
        cv::dnn::Net net =
            cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(model.data()), model.size());
        net.setInput(cv::Mat(static_cast<int>(shape.size()), shape.data(), CV_32F, input.data()));
        std::vector<cv::Mat> out;
        net.forward(out, outputs);
        results.clear();
        for (const cv::Mat& m : out) {
            const cv::Mat c = m.isContinuous() ? m : m.clone();
            results.emplace_back(c.ptr<float>(), c.ptr<float>() + c.total());
        }
        return true;
    } catch (const cv::Exception&) {
        return false;
    }
}

std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<float>(i) * 0.5f - 3.0f;
    }
    return v;
}

struct PassCase {
    const char* pass;
    Net net;
    std::vector<int> shape;  // the packed input shape
    std::vector<std::string> outputs;
    std::vector<std::vector<float>> expected;  // the network's own result on ramp()
};

const PassReport& report(const NormalizeResult& r, const std::string& name) {
    for (const PassReport& p : r.passes) {
        if (p.name == name) {
            return p;
        }
    }
    throw std::runtime_error("no pass " + name);
}

// Each case fails in OpenCV 4.6 as written, and after normalisation gives `expected`
// with the named pass among the ones that changed something.
void expectPassMends(const PassCase& c) {
    SCOPED_TRACE(c.pass);
    const std::vector<uint8_t> before = c.net.bytes();
    size_t n = 1;
    for (int d : c.shape) {
        n *= static_cast<size_t>(d);
    }
    std::vector<std::vector<float>> got;
    const bool ranBefore = runOpenCv(before, c.shape, ramp(n), c.outputs, got);
    EXPECT_TRUE(!ranBefore || got != c.expected) << "OpenCV already runs the original";

    const NormalizeResult r =
        normalizeOnnx(before, std::vector<int64_t>(c.shape.begin(), c.shape.end()));
    EXPECT_FALSE(report(r, c.pass).changes.empty());
    ASSERT_TRUE(runOpenCv(r.model, c.shape, ramp(n), c.outputs, got));
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t o = 0; o < got.size(); ++o) {
        ASSERT_EQ(got[o].size(), c.expected[o].size()) << "output " << o;
        for (size_t i = 0; i < got[o].size(); ++i) {
            EXPECT_FLOAT_EQ(got[o][i], c.expected[o][i]) << "output " << o << " value " << i;
        }
    }
}

TEST(OnnxNormalize, SplitSizesGivenAsAnInputBecomeTheAttribute) {
    // Opset 13: x (1 x 8) split 2 / 6 along axis 1; OpenCV 4.6 splits it equally.
    Net net(13);
    net.input("x", {"1", "8"});
    net.ints("sizes", {2, 6});
    Net::attr(net.node("Split", {"x", "sizes"}, {"a", "b"}), "axis", 1);
    net.output("a");
    net.output("b");
    const std::vector<float> x = ramp(8);
    expectPassMends({"inputs-to-attributes",
                     net,
                     {1, 8},
                     {"a", "b"},
                     {{x.begin(), x.begin() + 2}, {x.begin() + 2, x.end()}}});
}

TEST(OnnxNormalize, UnsqueezeAndReduceSumAxesGivenAsInputsBecomeAttributes) {
    // Opset 13: y = ReduceSum(Unsqueeze(x, [1]), [2]) of x (2 x 3): the sums of the rows.
    Net net(13);
    net.input("x", {"2", "3"});
    net.ints("ax1", {1});
    net.ints("ax2", {2});
    net.node("Unsqueeze", {"x", "ax1"}, {"u"});
    Net::attr(net.node("ReduceSum", {"u", "ax2"}, {"y"}), "keepdims", 0);
    net.output("y");
    const std::vector<float> x = ramp(6);
    expectPassMends(
        {"inputs-to-attributes", net, {2, 3}, {"y"}, {{x[0] + x[1] + x[2], x[3] + x[4] + x[5]}}});
}

TEST(OnnxNormalize, ShapeChainsOfADynamicInputFoldForTheStaticShape) {
    // x (N x 4 x 2 x 2) reshaped to N x 16 through Shape -> Gather -> Unsqueeze -> Concat, as
    // exporters write view(x.shape[0], -1); OpenCV 4.6 cannot take Shape of a dynamic input.
    Net net(11);
    net.input("x", {"N", "4", "2", "2"});
    net.node("Shape", {"x"}, {"s"});
    net.ints("zero", {0});
    net.ints("minus1", {-1});
    Net::attr(net.node("Gather", {"s", "zero"}, {"n"}), "axis", 0);
    Net::attr(net.node("Concat", {"n", "minus1"}, {"shape"}), "axis", 0);
    net.node("Reshape", {"x", "shape"}, {"flat"});
    net.node("Relu", {"flat"}, {"y"});
    net.output("y");
    std::vector<float> y = ramp(16);
    for (float& v : y) {
        v = std::max(v, 0.0f);
    }
    expectPassMends({"fold-constants", net, {1, 4, 2, 2}, {"y"}, {y}});
}

TEST(OnnxNormalize, RangeAndConstantOfShapeFold) {
    // y = x + Range(0, width) + ConstantOfShape([width]) (filled with 1): a grid offset as
    // dynamic exports compute it from the input's width.
    Net net(11);
    net.input("x", {"1", "2", "W"});
    net.node("Shape", {"x"}, {"s"});
    net.ints("two", {2});
    Net::attr(net.node("Gather", {"s", "two"}, {"w1"}), "axis", 0);
    net.node("Squeeze", {"w1"}, {"w"})->add_attribute()->CopyFrom([] {
        onnx::AttributeProto a;
        a.set_name("axes");
        a.set_type(onnx::AttributeProto::INTS);
        a.add_ints(0);
        return a;
    }());
    net.floats("start", {}, {0.0f});
    net.floats("step", {}, {1.0f});
    auto* cast = net.node("Cast", {"w"}, {"wf"});
    Net::attr(cast, "to", TensorProto::FLOAT);
    net.node("Range", {"start", "wf", "step"}, {"r"});
    auto* ones = net.node("ConstantOfShape", {"w1"}, {"o"});
    auto* value = ones->add_attribute();
    value->set_name("value");
    value->set_type(onnx::AttributeProto::TENSOR);
    value->mutable_t()->set_data_type(TensorProto::FLOAT);
    value->mutable_t()->add_dims(1);
    value->mutable_t()->add_float_data(1.0f);
    net.node("Add", {"r", "o"}, {"ro"});
    net.node("Add", {"x", "ro"}, {"y"});
    net.output("y");
    std::vector<float> y = ramp(10);
    for (size_t i = 0; i < y.size(); ++i) {
        y[i] += static_cast<float>(i % 5) + 1.0f;
    }
    expectPassMends({"fold-constants", net, {1, 2, 5}, {"y"}, {y}});
}

TEST(OnnxNormalize, IdentityOfABiasIsDropped) {
    // A 1x1 convolution whose bias reaches it through Identity, as torch writes a
    // parameter equal to another one.
    Net net(11);
    net.input("x", {"1", "2", "1", "2"});
    net.floats("w", {1, 2, 1, 1}, {2.0f, -1.0f});
    net.floats("b0", {1}, {0.25f});
    net.node("Identity", {"b0"}, {"b"});
    auto* conv = net.node("Conv", {"x", "w", "b"}, {"y"});
    auto* kernel = conv->add_attribute();
    kernel->set_name("kernel_shape");
    kernel->set_type(onnx::AttributeProto::INTS);
    kernel->add_ints(1);
    kernel->add_ints(1);
    net.output("y");
    const std::vector<float> x = ramp(4);
    expectPassMends({"drop-identity",
                     net,
                     {1, 2, 1, 2},
                     {"y"},
                     {{2 * x[0] - x[2] + 0.25f, 2 * x[1] - x[3] + 0.25f}}});
}

TEST(OnnxNormalize, AnIdentityIsDroppedOnlyWhereNoGraphOutputLosesItsProducer) {
    // r = Relu(x), then Identity: into a graph output the Relu can write itself, or
    // between two graph outputs, where both names must stay produced.
    struct Case {
        const char* name;
        std::vector<std::string> outputs;
        bool dropped;
    } cases[] = {{"internal value to an output", {"y"}, true},
                 {"output to output", {"r", "y"}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Net net(11);
        net.input("x", {"1", "4"});
        net.node("Relu", {"x"}, {"r"});
        net.node("Identity", {"r"}, {"y"});
        for (const std::string& o : c.outputs) {
            net.output(o);
        }
        const NormalizeResult r = normalizeOnnx(net.bytes(), {1, 4});
        EXPECT_EQ(report(r, "drop-identity").changes.size(), c.dropped ? 1u : 0u);
        onnx::ModelProto m;
        ASSERT_TRUE(m.ParseFromArray(r.model.data(), static_cast<int>(r.model.size())));
        for (const std::string& o : c.outputs) {
            const auto& nodes = m.graph().node();
            EXPECT_TRUE(std::any_of(nodes.begin(), nodes.end(),
                                    [&](const onnx::NodeProto& n) {
                                        return std::find(n.output().begin(), n.output().end(), o) !=
                                               n.output().end();
                                    }))
                << "no node writes output " << o;
        }
        std::vector<float> relu = ramp(4);
        for (float& v : relu) {
            v = std::max(v, 0.0f);
        }
        std::vector<std::vector<float>> got;
        ASSERT_TRUE(runOpenCv(r.model, {1, 4}, ramp(4), c.outputs, got));
        EXPECT_EQ(got, std::vector<std::vector<float>>(c.outputs.size(), relu));
    }
}

TEST(OnnxNormalize, ConstantFoldsGiveTheOpsResults) {
    // Each case computes "k" from constants; the network adds k to its input, which has
    // k's shape. The fold replaces the node by an initializer "k" with these dims and
    // values. Every case also runs as an older file writes it (IR version 3, each
    // initializer listed among the graph inputs too): the inputs the fold leaves unused go
    // with their initializers, so that only the network's own input is left.
    using Build = std::function<void(Net&)>;
    const auto reshape = [](std::vector<int64_t> from, std::vector<float> values,
                            std::vector<int64_t> shape, int64_t allowZero) {
        return [=](Net& net) {
            net.floats("c", from, values);
            net.ints("shape", shape);
            Net::attr(net.node("Reshape", {"c", "shape"}, {"k"}), "allowzero", allowZero);
        };
    };
    const auto slice = [](int64_t start, int64_t end, int64_t step) {
        return [=](Net& net) {
            net.floats("c", {7}, {0, 1, 2, 3, 4, 5, 6});
            net.ints("starts", {start});
            net.ints("ends", {end});
            net.ints("axes", {0});
            net.ints("steps", {step});
            net.node("Slice", {"c", "starts", "ends", "axes", "steps"}, {"k"});
        };
    };
    struct Case {
        const char* name;
        int64_t opset;
        Build build;
        std::vector<int64_t> dims;
        std::vector<float> values;
    } cases[] = {
        // A 0 in the shape copies the input's dimension unless allowzero is set.
        {"Reshape 0 copies",
         14,
         reshape({2, 1, 3}, {1, 2, 3, 4, 5, 6}, {0, -1}, 0),
         {2, 3},
         {1, 2, 3, 4, 5, 6}},
        {"Reshape 0 with allowzero", 14, reshape({2, 0}, {}, {0, 2}, 1), {0, 2}, {}},
        {"Slice, positive step", 13, slice(1, 7, 4), {2}, {1, 5}},
        // From the last element down past the first: ends below -7 clamp to "before 0".
        {"Slice, negative step to the start", 13, slice(-1, -8, -2), {4}, {6, 4, 2, 0}},
        {"Slice, negative step", 13, slice(5, 0, -2), {3}, {5, 3, 1}},
    };
    // ASSERTs end one run, not the whole table.
    const auto check = [](const Case& c, bool listed) {
        Net net(c.opset);
        std::vector<std::string> dims;
        for (int64_t d : c.dims) {
            dims.push_back(std::to_string(d));
        }
        net.input("x", dims);
        c.build(net);
        net.node("Add", {"x", "k"}, {"y"});
        net.output("y");
        const std::vector<uint8_t> written = net.bytes();
        onnx::ModelProto m;
        ASSERT_TRUE(m.ParseFromArray(written.data(), static_cast<int>(written.size())));
        if (listed) {
            m.set_ir_version(3);
            for (const TensorProto& t : m.graph().initializer()) {
                auto* vi = m.mutable_graph()->add_input();
                vi->set_name(t.name());
                auto* type = vi->mutable_type()->mutable_tensor_type();
                type->set_elem_type(t.data_type());
                for (int64_t d : t.dims()) {
                    type->mutable_shape()->add_dim()->set_dim_value(d);
                }
            }
        }
        std::string bytes;
        ASSERT_TRUE(m.SerializeToString(&bytes));
        const NormalizeResult r =
            normalizeOnnx(std::vector<uint8_t>(bytes.begin(), bytes.end()), c.dims);
        onnx::ModelProto out;
        ASSERT_TRUE(out.ParseFromArray(r.model.data(), static_cast<int>(r.model.size())));
        const onnx::GraphProto& g = out.graph();
        ASSERT_EQ(g.node_size(), 1) << "not folded";
        EXPECT_EQ(g.node(0).op_type(), "Add");
        ASSERT_EQ(g.initializer_size(), 1);
        const TensorProto& k = g.initializer(0);
        EXPECT_EQ(k.name(), "k");
        EXPECT_EQ(std::vector<int64_t>(k.dims().begin(), k.dims().end()), c.dims);
        std::vector<float> values(k.float_data().begin(), k.float_data().end());
        if (k.has_raw_data()) {
            values.resize(k.raw_data().size() / sizeof(float));
            std::memcpy(values.data(), k.raw_data().data(), k.raw_data().size());
        }
        EXPECT_EQ(values, c.values);
        ASSERT_EQ(g.input_size(), 1);
        EXPECT_EQ(g.input(0).name(), "x");
    };
    for (const Case& c : cases) {
        for (const bool listed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (listed ? ", initializers listed" : ""));
            check(c, listed);
        }
    }
}

TEST(OnnxNormalize, ABroadcastConstantIsStoredAtTheItemShape) {
    // boxes (1 x 4 x 6) times strides (1 x 6): the last step of an anchor-free head.
    Net net(11);
    net.input("x", {"1", "4", "6"});
    net.floats("strides", {1, 6}, {8, 8, 8, 16, 16, 32});
    net.node("Mul", {"x", "strides"}, {"y"});
    net.output("y");
    const std::vector<float> x = ramp(24), s{8, 8, 8, 16, 16, 32};
    std::vector<float> y(24);
    for (size_t i = 0; i < 24; ++i) {
        y[i] = x[i] * s[i % 6];
    }
    expectPassMends({"expand-constants", net, {1, 4, 6}, {"y"}, {y}});
}

TEST(OnnxNormalize, StaticInputShapeSetsTheBatchAndReportsIt) {
    Net net(11);
    net.input("x", {"batch", "3"});
    net.node("Relu", {"x"}, {"y"});
    net.output("y");
    const NormalizeResult r = normalizeOnnx(net.bytes(), {4, 3});
    ASSERT_EQ(report(r, "static-input-shape").changes.size(), 1u);
    EXPECT_EQ(report(r, "static-input-shape").changes[0], "input 'x' ?x3 -> 4x3");
    const OnnxSignature sig = readOnnxSignature(r.model);
    ASSERT_EQ(sig.inputs.size(), 1u);
    EXPECT_EQ(sig.inputs[0].dims, (std::vector<int64_t>{4, 3}));
    // A network that needs nothing leaves every pass without a change.
    const NormalizeResult again = normalizeOnnx(r.model, {4, 3});
    for (const PassReport& p : again.passes) {
        EXPECT_TRUE(p.changes.empty()) << p.name;
    }
}

TEST(OnnxNormalize, BadModelsAreRefusedWithTheReason) {
    EXPECT_THROW(readOnnxSignature({'n', 'o', 't'}), OnnxModelError);
    EXPECT_THROW(readOnnxSignature({}), OnnxModelError);
    // An initializer whose stored bytes do not fill its dims.
    Net net(11);
    net.input("x", {"1", "4"});
    net.floats("c", {1, 4}, {1.0f, 2.0f});
    net.node("Add", {"x", "c"}, {"y"});
    net.output("y");
    try {
        normalizeOnnx(net.bytes(), {1, 4});
        ADD_FAILURE() << "accepted";
    } catch (const OnnxModelError& e) {
        EXPECT_NE(std::string(e.what()).find("tensor 'c' of shape 1x4 holds 2 values"),
                  std::string::npos)
            << e.what();
    }
    // Two network inputs.
    Net two(11);
    two.input("a", {"1"});
    two.input("b", {"1"});
    two.node("Add", {"a", "b"}, {"y"});
    two.output("y");
    EXPECT_THROW(normalizeOnnx(two.bytes(), {1}), OnnxModelError);
}

}  // namespace
