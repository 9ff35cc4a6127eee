#include "onnx_normalize.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <onnx/defs/schema.h>
#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>

namespace {

using onnx::GraphProto;
using onnx::ModelProto;
using onnx::NodeProto;
using onnx::TensorProto;

// Folded or expanded constants stay below this many elements (64 MB of floats).
constexpr size_t kMaxConstantElements = size_t(1) << 24;

std::string dimsText(const std::vector<int64_t>& dims) {
    std::string s;
    for (size_t i = 0; i < dims.size(); ++i) {
        s += (i ? "x" : "") + (dims[i] < 0 ? std::string("?") : std::to_string(dims[i]));
    }
    return dims.empty() ? "scalar" : s;
}

// ---- constant tensors ----

// A constant of a numeric type: float types in f (values exactly as their type holds them),
// integer and bool types in i.
struct Value {
    int32_t type = TensorProto::FLOAT;
    std::vector<int64_t> dims;
    std::vector<double> f;
    std::vector<int64_t> i;

    bool isFloat() const { return type == TensorProto::FLOAT || type == TensorProto::DOUBLE; }
    size_t count() const { return isFloat() ? f.size() : i.size(); }
    double at(size_t k) const { return isFloat() ? f[k] : static_cast<double>(i[k]); }
};

bool supportedType(int32_t type) {
    return type == TensorProto::FLOAT || type == TensorProto::DOUBLE ||
           type == TensorProto::INT64 || type == TensorProto::INT32 || type == TensorProto::BOOL;
}

// Element count of dims, or false when a dimension is negative or the count exceeds cap.
bool countOf(const std::vector<int64_t>& dims, size_t cap, size_t& n) {
    n = 1;
    for (int64_t d : dims) {
        if (d < 0 || (d > 0 && n > cap / static_cast<size_t>(d))) {
            return false;
        }
        n *= static_cast<size_t>(d);
    }
    return n <= cap;
}

uint64_t readLittle(const std::string& raw, size_t offset, size_t bytes) {
    uint64_t v = 0;
    for (size_t b = 0; b < bytes; ++b) {
        v |= uint64_t(static_cast<uint8_t>(raw[offset + b])) << (8 * b);
    }
    return v;
}

// The value of an initializer or Constant tensor; false for types and storage the passes
// do not fold (external data, strings, 16-bit floats). Throws OnnxModelError when the
// stored data does not match the tensor's dims.
bool toValue(const TensorProto& t, Value& v) {
    if (!supportedType(t.data_type()) || t.data_location() == TensorProto::EXTERNAL) {
        return false;
    }
    v = Value{};
    v.type = t.data_type();
    v.dims.assign(t.dims().begin(), t.dims().end());
    size_t n = 0;
    if (!countOf(v.dims, kMaxConstantElements, n)) {
        return false;
    }
    const size_t width = v.type == TensorProto::DOUBLE || v.type == TensorProto::INT64 ? 8
                         : v.type == TensorProto::BOOL                                 ? 1
                                                                                       : 4;
    size_t stored = 0;
    if (t.has_raw_data()) {
        stored = t.raw_data().size() / width;
        if (t.raw_data().size() != n * width) {
            throw OnnxModelError("tensor '" + t.name() + "' of shape " + dimsText(v.dims) +
                                 " holds " + std::to_string(t.raw_data().size()) +
                                 " bytes of data, not " + std::to_string(n * width));
        }
    } else {
        switch (v.type) {
            case TensorProto::FLOAT:
                stored = t.float_data_size();
                break;
            case TensorProto::DOUBLE:
                stored = t.double_data_size();
                break;
            case TensorProto::INT64:
                stored = t.int64_data_size();
                break;
            default:
                stored = t.int32_data_size();
                break;
        }
        if (stored != n) {
            throw OnnxModelError("tensor '" + t.name() + "' of shape " + dimsText(v.dims) +
                                 " holds " + std::to_string(stored) + " values, not " +
                                 std::to_string(n));
        }
    }
    const std::string& raw = t.raw_data();
    for (size_t k = 0; k < n; ++k) {
        const bool r = t.has_raw_data();
        switch (v.type) {
            case TensorProto::FLOAT: {
                float x = 0;
                if (r) {
                    const uint32_t bits = static_cast<uint32_t>(readLittle(raw, 4 * k, 4));
                    std::memcpy(&x, &bits, 4);
                } else {
                    x = t.float_data(static_cast<int>(k));
                }
                v.f.push_back(x);
                break;
            }
            case TensorProto::DOUBLE: {
                double x = 0;
                if (r) {
                    const uint64_t bits = readLittle(raw, 8 * k, 8);
                    std::memcpy(&x, &bits, 8);
                } else {
                    x = t.double_data(static_cast<int>(k));
                }
                v.f.push_back(x);
                break;
            }
            case TensorProto::INT64:
                v.i.push_back(r ? static_cast<int64_t>(readLittle(raw, 8 * k, 8))
                                : t.int64_data(static_cast<int>(k)));
                break;
            case TensorProto::INT32:
                v.i.push_back(r ? static_cast<int32_t>(readLittle(raw, 4 * k, 4))
                                : t.int32_data(static_cast<int>(k)));
                break;
            default:  // BOOL
                v.i.push_back((r ? readLittle(raw, k, 1) : uint64_t(t.int32_data(int(k)))) != 0);
                break;
        }
    }
    return true;
}

TensorProto toTensor(const Value& v, const std::string& name) {
    TensorProto t;
    t.set_name(name);
    t.set_data_type(v.type);
    for (int64_t d : v.dims) {
        t.add_dims(d);
    }
    for (size_t k = 0; k < v.count(); ++k) {
        switch (v.type) {
            case TensorProto::FLOAT:
                t.add_float_data(static_cast<float>(v.f[k]));
                break;
            case TensorProto::DOUBLE:
                t.add_double_data(v.f[k]);
                break;
            case TensorProto::INT64:
                t.add_int64_data(v.i[k]);
                break;
            default:
                t.add_int32_data(static_cast<int32_t>(v.i[k]));
                break;
        }
    }
    return t;
}

// Rounds a computed value to what the type holds.
double storeAs(int32_t type, double x) {
    return type == TensorProto::FLOAT ? static_cast<double>(static_cast<float>(x)) : x;
}

Value makeValue(int32_t type, std::vector<int64_t> dims) {
    Value v;
    v.type = type;
    v.dims = std::move(dims);
    return v;
}

void push(Value& v, double x) {
    if (v.isFloat()) {
        v.f.push_back(storeAs(v.type, x));
    } else {
        v.i.push_back(static_cast<int64_t>(x));
    }
}

void pushFrom(Value& out, const Value& in, size_t k) {
    if (out.isFloat()) {
        out.f.push_back(in.f[k]);
    } else {
        out.i.push_back(in.i[k]);
    }
}

// numpy-style broadcast of shapes; false when they do not broadcast.
bool broadcastDims(const std::vector<int64_t>& a, const std::vector<int64_t>& b,
                   std::vector<int64_t>& out) {
    const size_t n = std::max(a.size(), b.size());
    out.assign(n, 1);
    for (size_t k = 0; k < n; ++k) {
        const int64_t x = k + a.size() >= n ? a[k + a.size() - n] : 1;
        const int64_t y = k + b.size() >= n ? b[k + b.size() - n] : 1;
        if (x != y && x != 1 && y != 1) {
            return false;
        }
        out[k] = x == 1 ? y : x;
    }
    return true;
}

// Linear index into a tensor of dims `in` broadcast to `out`, for each output element.
std::vector<size_t> broadcastIndex(const std::vector<int64_t>& in, const std::vector<int64_t>& out,
                                   size_t count) {
    std::vector<size_t> index(count);
    const size_t rank = out.size();
    std::vector<size_t> stride(rank, 0);
    size_t s = 1;
    for (size_t k = in.size(); k-- > 0;) {
        const size_t o = k + rank - in.size();
        stride[o] = in[k] == 1 ? 0 : s;
        s *= static_cast<size_t>(in[k]);
    }
    for (size_t e = 0; e < count; ++e) {
        size_t rest = e, at = 0;
        for (size_t k = rank; k-- > 0;) {
            const size_t d = static_cast<size_t>(out[k]);
            at += (rest % d) * stride[k];
            rest /= d;
        }
        index[e] = at;
    }
    return index;
}

// ---- node evaluation ----

const onnx::AttributeProto* attr(const NodeProto& n, const std::string& name) {
    for (const auto& a : n.attribute()) {
        if (a.name() == name) {
            return &a;
        }
    }
    return nullptr;
}

int64_t attrInt(const NodeProto& n, const std::string& name, int64_t fallback) {
    const auto* a = attr(n, name);
    return a ? a->i() : fallback;
}

bool attrInts(const NodeProto& n, const std::string& name, std::vector<int64_t>& out) {
    const auto* a = attr(n, name);
    if (!a) {
        return false;
    }
    out.assign(a->ints().begin(), a->ints().end());
    return true;
}

bool normAxis(int64_t& axis, size_t rank) {
    const int64_t r = static_cast<int64_t>(rank);
    if (axis < -r || axis >= r) {
        return false;
    }
    axis = axis < 0 ? axis + r : axis;
    return true;
}

using Inputs = std::vector<const Value*>;

// Elementwise op over broadcast inputs; fn gets the input values and returns the result.
bool elementwise(const Inputs& in, int32_t outType,
                 const std::function<double(const std::vector<double>&)>& fn, Value& out) {
    std::vector<int64_t> dims = in[0]->dims;
    for (size_t k = 1; k < in.size(); ++k) {
        std::vector<int64_t> next;
        if (!broadcastDims(dims, in[k]->dims, next)) {
            return false;
        }
        dims = next;
    }
    size_t n = 0;
    if (!countOf(dims, kMaxConstantElements, n)) {
        return false;
    }
    std::vector<std::vector<size_t>> index;
    for (const Value* v : in) {
        index.push_back(broadcastIndex(v->dims, dims, n));
    }
    out = makeValue(outType, dims);
    std::vector<double> args(in.size());
    for (size_t e = 0; e < n; ++e) {
        for (size_t k = 0; k < in.size(); ++k) {
            args[k] = in[k]->at(index[k][e]);
        }
        push(out, fn(args));
    }
    return true;
}

bool intList(const Value* v, std::vector<int64_t>& out) {
    if (!v || v->isFloat()) {
        return false;
    }
    out = v->i;
    return true;
}

// Evaluates a node whose inputs are all constants. False when the op (or this use of it)
// is not one the pass folds; the node then stays.
bool evaluate(const NodeProto& n, const Inputs& in, int64_t opset, std::vector<Value>& outs) {
    const std::string& op = n.op_type();
    const auto input = [&](size_t k) -> const Value* { return k < in.size() ? in[k] : nullptr; };
    Value out;
    if (op == "Identity") {
        out = *in.at(0);
    } else if (op == "Cast") {
        const int32_t to = static_cast<int32_t>(attrInt(n, "to", 0));
        if (!supportedType(to)) {
            return false;
        }
        out = makeValue(to, in[0]->dims);
        for (size_t k = 0; k < in[0]->count(); ++k) {
            const double x = in[0]->at(k);
            if (to == TensorProto::BOOL) {
                out.i.push_back(x != 0);
            } else if (out.isFloat()) {
                out.f.push_back(storeAs(to, x));
            } else {
                if (!std::isfinite(x) || std::fabs(x) > 9.0e18) {
                    return false;
                }
                out.i.push_back(static_cast<int64_t>(x));
            }
        }
    } else if (op == "Add" || op == "Sub" || op == "Mul" || op == "Div") {
        if (in.size() != 2 || in[0]->type != in[1]->type) {
            return false;
        }
        const bool isInt = !in[0]->isFloat();
        bool ok = true;
        const auto fn = [&](const std::vector<double>& a) -> double {
            if (op == "Add") {
                return a[0] + a[1];
            }
            if (op == "Sub") {
                return a[0] - a[1];
            }
            if (op == "Mul") {
                return a[0] * a[1];
            }
            if (isInt) {
                if (a[1] == 0) {
                    ok = false;
                    return 0;
                }
                return std::trunc(a[0] / a[1]);
            }
            return a[0] / a[1];
        };
        if (isInt) {
            // Integer arithmetic of shape values: exact in double while the values stay
            // small, which the check below holds to.
            for (const Value* v : in) {
                for (int64_t x : v->i) {
                    if (x > (int64_t(1) << 31) || x < -(int64_t(1) << 31)) {
                        return false;
                    }
                }
            }
        }
        if (!elementwise(in, in[0]->type, fn, out) || !ok) {
            return false;
        }
    } else if (op == "Equal" || op == "Less" || op == "Greater") {
        if (in.size() != 2) {
            return false;
        }
        const auto fn = [&](const std::vector<double>& a) -> double {
            return op == "Equal" ? a[0] == a[1] : op == "Less" ? a[0] < a[1] : a[0] > a[1];
        };
        if (!elementwise(in, TensorProto::BOOL, fn, out)) {
            return false;
        }
    } else if (op == "Where") {
        if (in.size() != 3 || in[1]->type != in[2]->type || in[1]->isFloat() != in[2]->isFloat()) {
            return false;
        }
        // Through double: integer operands must stay exact.
        if (!in[1]->isFloat()) {
            for (int k = 1; k < 3; ++k) {
                for (int64_t x : in[k]->i) {
                    if (x > (int64_t(1) << 52) || x < -(int64_t(1) << 52)) {
                        return false;
                    }
                }
            }
        }
        const auto fn = [](const std::vector<double>& a) { return a[0] != 0 ? a[1] : a[2]; };
        if (!elementwise(in, in[1]->type, fn, out)) {
            return false;
        }
    } else if (op == "Shape") {
        // Only reached for constant inputs; static shapes of computed tensors are folded
        // by the caller.
        out = makeValue(TensorProto::INT64, {static_cast<int64_t>(in[0]->dims.size())});
        out.i = in[0]->dims;
    } else if (op == "Unsqueeze" || op == "Squeeze") {
        std::vector<int64_t> axes;
        const bool given = opset >= 13 ? intList(input(1), axes) : attrInts(n, "axes", axes);
        if (opset >= 13 && in.size() > 1 && !given) {
            return false;
        }
        const std::vector<int64_t>& d = in[0]->dims;
        std::vector<int64_t> dims;
        if (op == "Unsqueeze") {
            const size_t rank = d.size() + axes.size();
            std::vector<bool> added(rank, false);
            for (int64_t a : axes) {
                if (!normAxis(a, rank) || added[a]) {
                    return false;
                }
                added[a] = true;
            }
            size_t next = 0;
            for (size_t k = 0; k < rank; ++k) {
                dims.push_back(added[k] ? 1 : d[next++]);
            }
        } else {
            std::vector<bool> removed(d.size(), axes.empty());
            for (int64_t a : axes) {
                if (!normAxis(a, d.size()) || d[a] != 1) {
                    return false;
                }
                removed[a] = true;
            }
            for (size_t k = 0; k < d.size(); ++k) {
                if (!(removed[k] && d[k] == 1)) {
                    dims.push_back(d[k]);
                }
            }
        }
        out = *in[0];
        out.dims = dims;
    } else if (op == "Reshape") {
        std::vector<int64_t> shape;
        if (opset < 5 || !intList(input(1), shape)) {
            return false;
        }
        const bool allowZero = attrInt(n, "allowzero", 0) != 0;
        for (int64_t v : shape) {
            if (v > int64_t(kMaxConstantElements)) {
                return false;
            }
        }
        int64_t known = 1;
        int infer = -1;
        for (size_t k = 0; k < shape.size(); ++k) {
            if (shape[k] == 0 && !allowZero) {
                if (k >= in[0]->dims.size()) {
                    return false;
                }
                shape[k] = in[0]->dims[k];
            }
            if (shape[k] == -1) {
                if (infer >= 0) {
                    return false;
                }
                infer = static_cast<int>(k);
            } else if (shape[k] < 0) {
                return false;
            } else {
                // Each entry is at most the element cap, so this stays far from overflow
                // until it passes the cap.
                known *= shape[k];
                if (known > int64_t(kMaxConstantElements)) {
                    return false;
                }
            }
        }
        const int64_t total = static_cast<int64_t>(in[0]->count());
        if (infer >= 0) {
            if (known == 0 || total % known != 0) {
                return false;
            }
            shape[infer] = total / known;
        } else if (known != total) {
            return false;
        }
        out = *in[0];
        out.dims = shape;
    } else if (op == "Concat") {
        int64_t axis = attrInt(n, "axis", 0);
        const size_t rank = in[0]->dims.size();
        if (!normAxis(axis, rank)) {
            return false;
        }
        std::vector<int64_t> dims = in[0]->dims;
        dims[axis] = 0;
        for (const Value* v : in) {
            if (v->dims.size() != rank || v->type != in[0]->type) {
                return false;
            }
            for (size_t k = 0; k < rank; ++k) {
                if (int64_t(k) != axis && v->dims[k] != dims[k]) {
                    return false;
                }
            }
            dims[axis] += v->dims[axis];
        }
        out = makeValue(in[0]->type, dims);
        size_t outer = 1;
        for (int64_t k = 0; k < axis; ++k) {
            outer *= static_cast<size_t>(dims[k]);
        }
        for (size_t o = 0; o < outer; ++o) {
            for (const Value* v : in) {
                const size_t chunk = outer ? v->count() / outer : 0;
                for (size_t k = 0; k < chunk; ++k) {
                    pushFrom(out, *v, o * chunk + k);
                }
            }
        }
    } else if (op == "Gather") {
        int64_t axis = attrInt(n, "axis", 0);
        const Value& data = *in[0];
        std::vector<int64_t> idx;
        if (in.size() != 2 || !intList(in[1], idx) || !normAxis(axis, data.dims.size())) {
            return false;
        }
        std::vector<int64_t> dims(data.dims.begin(), data.dims.begin() + axis);
        dims.insert(dims.end(), in[1]->dims.begin(), in[1]->dims.end());
        dims.insert(dims.end(), data.dims.begin() + axis + 1, data.dims.end());
        out = makeValue(data.type, dims);
        const int64_t len = data.dims[axis];
        size_t outer = 1, inner = 1;
        for (int64_t k = 0; k < axis; ++k) {
            outer *= static_cast<size_t>(data.dims[k]);
        }
        for (size_t k = axis + 1; k < data.dims.size(); ++k) {
            inner *= static_cast<size_t>(data.dims[k]);
        }
        for (size_t o = 0; o < outer; ++o) {
            for (int64_t j : idx) {
                if (j < -len || j >= len) {
                    return false;
                }
                const size_t row = static_cast<size_t>(j < 0 ? j + len : j);
                for (size_t k = 0; k < inner; ++k) {
                    pushFrom(out, data, (o * len + row) * inner + k);
                }
            }
        }
    } else if (op == "Slice") {
        const Value& data = *in[0];
        std::vector<int64_t> starts, ends, axes, steps;
        if (opset < 10) {
            if (!attrInts(n, "starts", starts) || !attrInts(n, "ends", ends)) {
                return false;
            }
            attrInts(n, "axes", axes);
        } else {
            if (!intList(input(1), starts) || !intList(input(2), ends)) {
                return false;
            }
            if (input(3)) {
                intList(input(3), axes);
            }
            if (input(4)) {
                intList(input(4), steps);
            }
        }
        const size_t rank = data.dims.size();
        if (axes.empty()) {
            for (size_t k = 0; k < starts.size(); ++k) {
                axes.push_back(static_cast<int64_t>(k));
            }
        }
        if (steps.empty()) {
            steps.assign(starts.size(), 1);
        }
        if (ends.size() != starts.size() || axes.size() != starts.size() ||
            steps.size() != starts.size()) {
            return false;
        }
        std::vector<int64_t> first(rank, 0), step(rank, 1), len(data.dims);
        for (size_t k = 0; k < starts.size(); ++k) {
            int64_t a = axes[k];
            if (!normAxis(a, rank) || steps[k] == 0 || steps[k] > INT32_MAX ||
                steps[k] < -INT32_MAX) {
                return false;
            }
            const int64_t d = data.dims[a];
            int64_t s = starts[k] < 0 ? starts[k] + d : starts[k];
            int64_t e = ends[k] < 0 ? ends[k] + d : ends[k];
            if (steps[k] > 0) {
                s = std::clamp<int64_t>(s, 0, d);
                e = std::clamp<int64_t>(e, 0, d);
                len[a] = e > s ? (e - s + steps[k] - 1) / steps[k] : 0;
            } else {
                s = std::clamp<int64_t>(s, 0, d - 1);
                e = std::clamp<int64_t>(e, -1, d - 1);
                len[a] = s > e ? (s - e - steps[k] - 1) / -steps[k] : 0;
            }
            first[a] = s;
            step[a] = steps[k];
        }
        size_t count = 0;
        if (!countOf(len, kMaxConstantElements, count)) {
            return false;
        }
        out = makeValue(data.type, len);
        std::vector<size_t> stride(rank, 1);
        for (size_t k = rank; k-- > 1;) {
            stride[k - 1] = stride[k] * static_cast<size_t>(data.dims[k]);
        }
        for (size_t e = 0; e < count; ++e) {
            size_t rest = e, at = 0;
            for (size_t k = rank; k-- > 0;) {
                const int64_t pos = static_cast<int64_t>(rest % size_t(len[k]));
                rest /= size_t(len[k]);
                at += static_cast<size_t>(first[k] + pos * step[k]) * stride[k];
            }
            pushFrom(out, data, at);
        }
    } else if (op == "Range") {
        if (in.size() != 3 || in[0]->count() != 1 || in[1]->count() != 1 || in[2]->count() != 1) {
            return false;
        }
        const double start = in[0]->at(0), limit = in[1]->at(0), delta = in[2]->at(0);
        if (delta == 0 || !std::isfinite(start) || !std::isfinite(limit)) {
            return false;
        }
        const double steps = std::max(std::ceil((limit - start) / delta), 0.0);
        if (steps > double(kMaxConstantElements)) {
            return false;
        }
        out = makeValue(in[0]->type, {static_cast<int64_t>(steps)});
        for (int64_t k = 0; k < static_cast<int64_t>(steps); ++k) {
            push(out, start + double(k) * delta);
        }
    } else if (op == "ConstantOfShape") {
        std::vector<int64_t> shape;
        if (!intList(input(0), shape)) {
            return false;
        }
        Value fill = makeValue(TensorProto::FLOAT, {1});
        fill.f = {0.0};
        if (const auto* a = attr(n, "value")) {
            if (!toValue(a->t(), fill) || fill.count() != 1) {
                return false;
            }
        }
        size_t count = 0;
        if (!countOf(shape, kMaxConstantElements, count)) {
            return false;
        }
        out = makeValue(fill.type, shape);
        for (size_t k = 0; k < count; ++k) {
            pushFrom(out, fill, 0);
        }
    } else if (op == "Expand") {
        std::vector<int64_t> shape, dims;
        if (!intList(input(1), shape) || !broadcastDims(in[0]->dims, shape, dims)) {
            return false;
        }
        size_t count = 0;
        if (!countOf(dims, kMaxConstantElements, count)) {
            return false;
        }
        const std::vector<size_t> index = broadcastIndex(in[0]->dims, dims, count);
        out = makeValue(in[0]->type, dims);
        for (size_t e = 0; e < count; ++e) {
            pushFrom(out, *in[0], index[e]);
        }
    } else if (op == "Transpose") {
        const Value& data = *in[0];
        const size_t rank = data.dims.size();
        std::vector<int64_t> perm;
        if (!attrInts(n, "perm", perm)) {
            for (size_t k = rank; k-- > 0;) {
                perm.push_back(static_cast<int64_t>(k));
            }
        }
        std::vector<bool> seen(rank, false);
        if (perm.size() != rank) {
            return false;
        }
        for (int64_t p : perm) {
            if (p < 0 || p >= int64_t(rank) || seen[p]) {
                return false;
            }
            seen[p] = true;
        }
        std::vector<int64_t> dims(rank);
        for (size_t k = 0; k < rank; ++k) {
            if (perm[k] < 0 || perm[k] >= int64_t(rank)) {
                return false;
            }
            dims[k] = data.dims[perm[k]];
        }
        std::vector<size_t> stride(rank, 1);
        for (size_t k = rank; k-- > 1;) {
            stride[k - 1] = stride[k] * static_cast<size_t>(data.dims[k]);
        }
        out = makeValue(data.type, dims);
        for (size_t e = 0; e < data.count(); ++e) {
            size_t rest = e, at = 0;
            for (size_t k = rank; k-- > 0;) {
                at += (rest % size_t(dims[k])) * stride[perm[k]];
                rest /= size_t(dims[k]);
            }
            pushFrom(out, data, at);
        }
    } else {
        return false;
    }
    outs.push_back(std::move(out));
    return true;
}

// ---- graph helpers ----

int64_t defaultOpset(const ModelProto& m) {
    for (const auto& o : m.opset_import()) {
        if (o.domain().empty() || o.domain() == "ai.onnx") {
            return o.version();
        }
    }
    return 0;
}

std::vector<int64_t> shapeOf(const onnx::ValueInfoProto& vi, bool& known) {
    std::vector<int64_t> dims;
    known = vi.type().has_tensor_type() && vi.type().tensor_type().has_shape();
    if (!known) {
        return dims;
    }
    for (const auto& d : vi.type().tensor_type().shape().dim()) {
        dims.push_back(d.has_dim_value() && d.dim_value() >= 0 ? d.dim_value() : -1);
    }
    return dims;
}

std::set<std::string> initializerNames(const GraphProto& g) {
    std::set<std::string> names;
    for (const auto& t : g.initializer()) {
        names.insert(t.name());
    }
    return names;
}

std::vector<int> networkInputs(const GraphProto& g) {
    const std::set<std::string> inits = initializerNames(g);
    std::vector<int> out;
    for (int k = 0; k < g.input_size(); ++k) {
        if (!inits.count(g.input(k).name())) {
            out.push_back(k);
        }
    }
    return out;
}

void inferShapes(ModelProto& m) {
    m.mutable_graph()->clear_value_info();
    try {
        onnx::shape_inference::InferShapes(m);
    } catch (const std::exception&) {
        // Shapes stay unknown where inference gives up; passes then leave those nodes.
    }
}

// Static shapes of every named value the graph knows (inputs, inferred values, outputs).
std::unordered_map<std::string, std::vector<int64_t>> staticShapes(const GraphProto& g) {
    std::unordered_map<std::string, std::vector<int64_t>> shapes;
    const auto add = [&](const onnx::ValueInfoProto& vi) {
        bool known = false;
        std::vector<int64_t> dims = shapeOf(vi, known);
        if (known && std::all_of(dims.begin(), dims.end(), [](int64_t d) { return d >= 0; })) {
            shapes[vi.name()] = dims;
        }
    };
    for (const auto& vi : g.input()) {
        add(vi);
    }
    for (const auto& vi : g.value_info()) {
        add(vi);
    }
    for (const auto& vi : g.output()) {
        add(vi);
    }
    return shapes;
}

// The constants of a graph: initializers and Constant nodes.
std::unordered_map<std::string, Value> constants(const GraphProto& g) {
    std::unordered_map<std::string, Value> values;
    for (const auto& t : g.initializer()) {
        Value v;
        if (toValue(t, v)) {
            values[t.name()] = std::move(v);
        }
    }
    for (const auto& n : g.node()) {
        if (n.op_type() != "Constant" || n.output_size() != 1) {
            continue;
        }
        Value v;
        bool ok = false;
        for (const auto& a : n.attribute()) {
            if (a.name() == "value") {
                ok = toValue(a.t(), v);
            } else if (a.name() == "value_float") {
                v = makeValue(TensorProto::FLOAT, {});
                v.f = {a.f()};
                ok = true;
            } else if (a.name() == "value_floats") {
                v = makeValue(TensorProto::FLOAT, {a.floats_size()});
                v.f.assign(a.floats().begin(), a.floats().end());
                ok = true;
            } else if (a.name() == "value_int") {
                v = makeValue(TensorProto::INT64, {});
                v.i = {a.i()};
                ok = true;
            } else if (a.name() == "value_ints") {
                v = makeValue(TensorProto::INT64, {a.ints_size()});
                v.i.assign(a.ints().begin(), a.ints().end());
                ok = true;
            }
        }
        if (ok) {
            values[n.output(0)] = std::move(v);
        }
    }
    return values;
}

std::set<std::string> graphOutputs(const GraphProto& g) {
    std::set<std::string> names;
    for (const auto& o : g.output()) {
        names.insert(o.name());
    }
    return names;
}

// Removes nodes whose outputs nothing reads and initializers nothing reads.
void removeDead(GraphProto& g) {
    std::unordered_set<std::string> live;
    for (const auto& o : g.output()) {
        live.insert(o.name());
    }
    std::vector<bool> keep(g.node_size(), false);
    for (int k = g.node_size(); k-- > 0;) {
        const NodeProto& n = g.node(k);
        for (const auto& o : n.output()) {
            keep[k] = keep[k] || live.count(o);
        }
        if (keep[k]) {
            for (const auto& i : n.input()) {
                live.insert(i);
            }
        }
    }
    GraphProto kept;
    for (int k = 0; k < g.node_size(); ++k) {
        if (keep[k]) {
            *kept.add_node() = g.node(k);
        }
    }
    g.mutable_node()->Swap(kept.mutable_node());
    std::set<std::string> droppedInits;
    auto* inits = g.mutable_initializer();
    for (int k = inits->size(); k-- > 0;) {
        if (!live.count(inits->Get(k).name())) {
            droppedInits.insert(inits->Get(k).name());
            inits->DeleteSubrange(k, 1);
        }
    }
    // Older files also list initializers as graph inputs.
    auto* inputs = g.mutable_input();
    for (int k = inputs->size(); k-- > 0;) {
        if (droppedInits.count(inputs->Get(k).name())) {
            inputs->DeleteSubrange(k, 1);
        }
    }
}

void renameUses(GraphProto& g, const std::string& from, const std::string& to) {
    for (auto& n : *g.mutable_node()) {
        for (auto& i : *n.mutable_input()) {
            if (i == from) {
                i = to;
            }
        }
    }
}

// ---- passes ----

PassReport staticInputShape(ModelProto& m, const std::vector<int64_t>& shape) {
    PassReport r{"static-input-shape", {}};
    GraphProto& g = *m.mutable_graph();
    const std::vector<int> inputs = networkInputs(g);
    if (inputs.size() != 1) {
        throw OnnxModelError("the network has " + std::to_string(inputs.size()) +
                             " inputs; an engine feeds exactly one");
    }
    onnx::ValueInfoProto& in = *g.mutable_input(inputs[0]);
    bool known = false;
    const std::vector<int64_t> before = shapeOf(in, known);
    if (known && before.size() != shape.size()) {
        throw OnnxModelError("network input '" + in.name() + "' has " +
                             std::to_string(before.size()) + " dimensions, the binding feeds " +
                             std::to_string(shape.size()) + " (" + dimsText(shape) + ")");
    }
    if (!known || before != shape) {
        auto* s = in.mutable_type()->mutable_tensor_type()->mutable_shape();
        s->clear_dim();
        for (int64_t d : shape) {
            s->add_dim()->set_dim_value(d);
        }
        r.changes.push_back("input '" + in.name() + "' " + (known ? dimsText(before) : "unshaped") +
                            " -> " + dimsText(shape));
    }
    // Output shapes are inferred again from the fixed input.
    for (auto& o : *g.mutable_output()) {
        bool outKnown = false;
        const std::vector<int64_t> dims = shapeOf(o, outKnown);
        if (outKnown && std::any_of(dims.begin(), dims.end(), [](int64_t d) { return d < 0; })) {
            o.mutable_type()->mutable_tensor_type()->clear_shape();
            r.changes.push_back("output '" + o.name() + "' " + dimsText(dims) +
                                " left to inference");
        }
    }
    return r;
}

PassReport dropIdentity(ModelProto& m) {
    PassReport r{"drop-identity", {}};
    GraphProto& g = *m.mutable_graph();
    const std::set<std::string> outputs = graphOutputs(g);
    std::set<std::string> produced;
    for (const auto& n : g.node()) {
        produced.insert(n.output().begin(), n.output().end());
    }
    std::vector<int> dropped;
    for (int k = 0; k < g.node_size(); ++k) {
        const NodeProto n = g.node(k);
        if (n.op_type() != "Identity" || n.input_size() != 1 || n.output_size() != 1) {
            continue;
        }
        const std::string& src = n.input(0);
        const std::string& dst = n.output(0);
        if (outputs.count(dst)) {
            // The graph output keeps its name: the producer writes it directly.
            if (!produced.count(src) || outputs.count(src)) {
                continue;
            }
            for (auto& p : *g.mutable_node()) {
                for (auto& o : *p.mutable_output()) {
                    if (o == src) {
                        o = dst;
                    }
                }
            }
            renameUses(g, src, dst);
        } else {
            renameUses(g, dst, src);
        }
        dropped.push_back(k);
        r.changes.push_back("Identity '" + n.name() + "' (" + src + " -> " + dst + ")");
    }
    for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) {
        g.mutable_node()->DeleteSubrange(*it, 1);
    }
    return r;
}

PassReport foldConstants(ModelProto& m) {
    PassReport r{"fold-constants", {}};
    GraphProto& g = *m.mutable_graph();
    const int64_t opset = defaultOpset(m);
    std::map<std::string, int> folded;
    for (int round = 0; round < 64; ++round) {
        inferShapes(m);
        const auto shapes = staticShapes(g);
        auto values = constants(g);
        const std::set<std::string> outputs = graphOutputs(g);
        std::vector<int> removed;
        for (int k = 0; k < g.node_size(); ++k) {
            const NodeProto& n = g.node(k);
            if (n.op_type() == "Constant" || !n.domain().empty() || n.output_size() < 1) {
                continue;
            }
            bool isOutput = false;
            for (const auto& o : n.output()) {
                isOutput = isOutput || outputs.count(o);
            }
            if (isOutput) {
                continue;
            }
            std::vector<Value> outs;
            if (n.op_type() == "Shape" && n.input_size() == 1 && !values.count(n.input(0))) {
                const auto s = shapes.find(n.input(0));
                if (s == shapes.end()) {
                    continue;
                }
                const int64_t rank = static_cast<int64_t>(s->second.size());
                int64_t start = attrInt(n, "start", 0), end = attrInt(n, "end", rank);
                start = std::clamp<int64_t>(start < 0 ? start + rank : start, 0, rank);
                end = std::clamp<int64_t>(end < 0 ? end + rank : end, 0, rank);
                Value v = makeValue(TensorProto::INT64, {std::max<int64_t>(end - start, 0)});
                for (int64_t d = start; d < end; ++d) {
                    v.i.push_back(s->second[d]);
                }
                outs.push_back(std::move(v));
            } else {
                Inputs in;
                bool all = n.input_size() > 0;
                for (const auto& i : n.input()) {
                    if (i.empty()) {
                        in.push_back(nullptr);
                        continue;
                    }
                    const auto v = values.find(i);
                    if (v == values.end()) {
                        all = false;
                        break;
                    }
                    in.push_back(&v->second);
                }
                // Only Slice has optional inputs (axes, steps) the evaluator reads as absent.
                bool missing = false;
                for (size_t k = 0; k < in.size(); ++k) {
                    missing = missing || (in[k] == nullptr && (n.op_type() != "Slice" || k < 3));
                }
                if (!all || missing) {
                    continue;
                }
                if (!evaluate(n, in, opset, outs) || outs.size() != size_t(n.output_size())) {
                    continue;
                }
            }
            for (int o = 0; o < n.output_size(); ++o) {
                *g.add_initializer() = toTensor(outs[o], n.output(o));
                values[n.output(o)] = outs[o];
            }
            ++folded[n.op_type()];
            removed.push_back(k);
        }
        if (removed.empty()) {
            break;
        }
        for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
            g.mutable_node()->DeleteSubrange(*it, 1);
        }
        removeDead(g);
    }
    removeDead(g);
    for (const auto& f : folded) {
        r.changes.push_back(f.first + " x" + std::to_string(f.second));
    }
    return r;
}

PassReport expandConstants(ModelProto& m) {
    PassReport r{"expand-constants", {}};
    GraphProto& g = *m.mutable_graph();
    inferShapes(m);
    const auto shapes = staticShapes(g);
    const auto values = constants(g);
    const std::set<std::string> ops{"Add", "Sub", "Mul", "Div"};
    int serial = 0;
    for (auto& n : *g.mutable_node()) {
        if (!ops.count(n.op_type()) || n.input_size() != 2) {
            continue;
        }
        for (int c = 0; c < 2; ++c) {
            const auto v = values.find(n.input(c));
            const auto other = shapes.find(n.input(1 - c));
            if (v == values.end() || values.count(n.input(1 - c)) || other == shapes.end() ||
                v->second.count() <= 1) {
                continue;
            }
            std::vector<int64_t> dims;
            size_t count = 0;
            if (!broadcastDims(v->second.dims, other->second, dims) || dims != other->second) {
                continue;
            }
            // OpenCV applies a constant to every batch item itself and misreads one that
            // carries the batch: its leading dimension stays 1.
            const std::vector<int64_t>& own = v->second.dims;
            if (own.size() < dims.size() || own[0] == 1) {
                dims[0] = 1;
            }
            if (own == dims || !countOf(dims, kMaxConstantElements, count)) {
                continue;
            }
            const std::vector<size_t> index = broadcastIndex(v->second.dims, dims, count);
            Value e = makeValue(v->second.type, dims);
            for (size_t k = 0; k < count; ++k) {
                pushFrom(e, v->second, index[k]);
            }
            const std::string name = n.input(c) + "_expanded_" + std::to_string(serial++);
            *g.add_initializer() = toTensor(e, name);
            r.changes.push_back(n.op_type() + " '" + n.name() + "': constant " +
                                dimsText(v->second.dims) + " -> " + dimsText(dims));
            n.set_input(c, name);
        }
    }
    removeDead(g);
    return r;
}

PassReport inputsToAttributes(ModelProto& m) {
    PassReport r{"inputs-to-attributes", {}};
    GraphProto& g = *m.mutable_graph();
    const auto values = constants(g);
    // Op -> (input index, attribute name) of what opset 13 (Reduce* other than ReduceSum:
    // opset 18) turned from an attribute into an input.
    const std::map<std::string, std::pair<int, std::string>> moved{
        {"Split", {1, "split"}},          {"Squeeze", {1, "axes"}},
        {"Unsqueeze", {1, "axes"}},       {"ReduceSum", {1, "axes"}},
        {"ReduceMean", {1, "axes"}},      {"ReduceMax", {1, "axes"}},
        {"ReduceMin", {1, "axes"}},       {"ReduceProd", {1, "axes"}},
        {"ReduceL1", {1, "axes"}},        {"ReduceL2", {1, "axes"}},
        {"ReduceLogSum", {1, "axes"}},    {"ReduceLogSumExp", {1, "axes"}},
        {"ReduceSumSquare", {1, "axes"}},
    };
    for (auto& n : *g.mutable_node()) {
        const auto rule = moved.find(n.op_type());
        if (rule == moved.end() || !n.domain().empty() || n.input_size() <= rule->second.first) {
            continue;
        }
        const std::string& name = n.input(rule->second.first);
        if (name.empty()) {
            n.mutable_input()->DeleteSubrange(rule->second.first, 1);
            continue;
        }
        const auto v = values.find(name);
        if (v == values.end() || v->second.isFloat()) {
            continue;
        }
        auto* a = n.add_attribute();
        a->set_name(rule->second.second);
        a->set_type(onnx::AttributeProto::INTS);
        std::string list;
        for (int64_t x : v->second.i) {
            a->add_ints(x);
            list += (list.empty() ? "" : ",") + std::to_string(x);
        }
        n.mutable_input()->DeleteSubrange(rule->second.first, n.input_size() - rule->second.first);
        r.changes.push_back(n.op_type() + " '" + n.name() + "': " + rule->second.second + " [" +
                            list + "]");
    }
    removeDead(g);
    return r;
}

ModelProto parseModel(const std::vector<uint8_t>& bytes) {
    ModelProto m;
    if (bytes.empty() || bytes.size() > size_t(INT_MAX) ||
        !m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        throw OnnxModelError("not an ONNX model (the protobuf does not parse)");
    }
    if (!m.has_graph() || m.graph().node_size() == 0) {
        throw OnnxModelError("the ONNX model has no graph nodes");
    }
    return m;
}

}  // namespace

OnnxSignature readOnnxSignature(const std::vector<uint8_t>& model) {
    const ModelProto m = parseModel(model);
    const GraphProto& g = m.graph();
    OnnxSignature s;
    s.opset = defaultOpset(m);
    const auto info = [](const onnx::ValueInfoProto& vi) {
        OnnxTensorInfo t;
        t.name = vi.name();
        t.dims = shapeOf(vi, t.hasShape);
        return t;
    };
    for (int k : networkInputs(g)) {
        s.inputs.push_back(info(g.input(k)));
    }
    for (const auto& o : g.output()) {
        s.outputs.push_back(info(o));
    }
    for (const auto& n : g.node()) {
        s.values.insert(s.values.end(), n.output().begin(), n.output().end());
    }
    return s;
}

NormalizeResult normalizeOnnx(const std::vector<uint8_t>& model,
                              const std::vector<int64_t>& inputShape) {
    ModelProto m = parseModel(model);
    NormalizeResult result;
    result.passes.push_back(staticInputShape(m, inputShape));
    result.passes.push_back(dropIdentity(m));
    result.passes.push_back(foldConstants(m));
    result.passes.push_back(expandConstants(m));
    result.passes.push_back(inputsToAttributes(m));
    m.mutable_graph()->clear_value_info();
    std::string bytes;
    if (!m.SerializeToString(&bytes)) {
        throw OnnxModelError("the normalised network cannot be serialised");
    }
    result.model.assign(bytes.begin(), bytes.end());
    return result;
}
