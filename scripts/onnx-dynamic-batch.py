#!/usr/bin/python3
"""Gives an ONNX network exported with a fixed batch of 1 a dynamic batch dimension, so
that TensorRT can build a dynamic-batch engine from it (trtexec --minShapes/--optShapes/
--maxShapes).

    scripts/onnx-dynamic-batch.py IN.onnx -o OUT.onnx [--check N]

What it changes, and nothing else:
  - d[0] of every graph input and output becomes the symbolic dimension "batch";
  - every Reshape whose target shape is a constant starting with 1 gets 0 there instead
    ("copy the input's first dimension"), since exporters write the example's batch into
    reshape targets;
  - intermediate shape annotations (value_info) are dropped: they hold the fixed batch.
It refuses a network where d[0] of an input or output is not 1, and a Reshape that asks
for allowzero (where 0 means an empty dimension).

Shape inference then checks that no tensor computed from the input keeps a batch of 1.
--check N also runs the network through OpenCV DNN on N random items, once as N separate
batch-1 runs of IN and once as one batch-N run of OUT, and fails unless every output
agrees within 1e-5 (OpenCV 4.6 cannot broadcast a constant over the batch, so this run
is for networks without such an addition, such as the demo classifiers).

Needs Debian's python3-onnx and python3-numpy (and python3-opencv for --check); run it
with /usr/bin/python3.
"""

import argparse
import sys

import numpy as np
import onnx
from onnx import numpy_helper


def fail(message):
    sys.exit(f"onnx-dynamic-batch: {message}")


def constant_values(graph):
    """Output name -> (array, setter) for initializers and Constant nodes."""
    found = {}
    for init in graph.initializer:
        def set_init(array, init=init):
            init.CopyFrom(numpy_helper.from_array(array, init.name))
        found[init.name] = (numpy_helper.to_array(init), set_init)
    for node in graph.node:
        if node.op_type != "Constant":
            continue
        for attr in node.attribute:
            if attr.name == "value":
                def set_const(array, attr=attr, name=node.output[0]):
                    attr.t.CopyFrom(numpy_helper.from_array(array, name))
                found[node.output[0]] = (numpy_helper.to_array(attr.t), set_const)
    return found


def make_dynamic(model):
    graph = model.graph
    initializers = {i.name for i in graph.initializer}
    for value in list(graph.input) + list(graph.output):
        if value.name in initializers:
            continue
        dims = value.type.tensor_type.shape.dim
        if len(dims) == 0 or dims[0].dim_value != 1:
            fail(f"'{value.name}' does not have a fixed batch of 1")
        dims[0].ClearField("dim_value")
        dims[0].dim_param = "batch"
    del graph.value_info[:]

    constants = constant_values(graph)
    uses = {}
    for node in graph.node:
        for name in node.input:
            uses[name] = uses.get(name, 0) + 1
    changed = 0
    for node in graph.node:
        if node.op_type != "Reshape" or len(node.input) < 2:
            continue
        if any(a.name == "allowzero" and a.i == 1 for a in node.attribute):
            fail(f"Reshape '{node.name}' uses allowzero")
        target = node.input[1]
        if target not in constants:
            continue  # computed from the input's own shape: follows the batch already
        array, setter = constants[target]
        if array.ndim != 1 or array.size == 0 or array[0] != 1:
            continue
        array = array.copy()
        array[0] = 0
        if uses.get(target, 0) > 1:
            # A shared constant: give this Reshape its own copy.
            name = f"{target}__batch_{changed}"
            graph.initializer.append(numpy_helper.from_array(array, name))
            node.input[1] = name
        else:
            setter(array)
        changed += 1
    onnx.checker.check_model(model)
    return changed


def verify_batch_follows(model):
    """Shape inference over the rewritten graph: every tensor computed from the input
    must have a shape inference can tell, whose first dimension is not a fixed 1 (or an
    op still holds the exported batch)."""
    from onnx import shape_inference

    inferred = shape_inference.infer_shapes(model, strict_mode=True, data_prop=True)
    graph = inferred.graph
    # Tensors that depend on the input, in graph order.
    initializers = {i.name for i in graph.initializer}
    follows = {i.name for i in graph.input if i.name not in initializers}
    for node in graph.node:
        if any(name in follows for name in node.input):
            follows.update(node.output)
    shapes = {v.name: v.type.tensor_type for v in list(graph.value_info) + list(graph.output)}
    unknown = [n for n in follows if n in shapes and not shapes[n].HasField("shape")]
    unknown += [n for n in follows if n not in shapes and n not in {i.name for i in graph.input}]
    stuck = [n for n in follows if n in shapes and shapes[n].HasField("shape")
             and shapes[n].shape.dim and shapes[n].shape.dim[0].dim_value == 1]
    if stuck:
        fail("these tensors keep a batch of 1 (an op fixes it): " + ", ".join(sorted(stuck)[:8]))
    if unknown:
        fail("shape inference cannot tell these tensors' shapes, so it cannot show that the "
             "batch follows: " + ", ".join(sorted(unknown)[:8]))


def check(before_path, after_path, items):
    import cv2

    def run(path, blob):
        net = cv2.dnn.readNetFromONNX(path)
        names = net.getUnconnectedOutLayersNames()
        net.setInput(blob)
        return [np.array(o) for o in net.forward(names)]

    model = onnx.load(before_path)
    initializers = {i.name for i in model.graph.initializer}
    inputs = [i for i in model.graph.input if i.name not in initializers]
    if len(inputs) != 1:
        fail("--check handles networks with one input")
    shape = [d.dim_value for d in inputs[0].type.tensor_type.shape.dim]
    rng = np.random.default_rng(7)
    blob = rng.uniform(0, 255, size=[items] + shape[1:]).astype(np.float32)
    single = [run(before_path, blob[i:i + 1]) for i in range(items)]
    batched = run(after_path, blob)
    worst = 0.0
    for k, out in enumerate(batched):
        expected = np.concatenate([s[k] for s in single], axis=0)
        if out.shape != expected.shape:
            fail(f"output {k} has shape {out.shape} at batch {items}, expected {expected.shape}")
        worst = max(worst, float(np.max(np.abs(out - expected))))
    if worst > 1e-5:
        fail(f"batch {items} differs from {items} single runs by {worst}")
    print(f"checked: batch {items} equals {items} single runs (largest difference {worst:g})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input")
    parser.add_argument("-o", "--output", required=True)
    parser.add_argument("--check", type=int, default=0, metavar="N")
    args = parser.parse_args()
    model = onnx.load(args.input)
    changed = make_dynamic(model)
    verify_batch_follows(model)
    onnx.save(model, args.output)
    print(f"wrote {args.output}: dynamic batch, {changed} reshape target(s) made batch-agnostic")
    if args.check > 0:
        check(args.input, args.output, args.check)


if __name__ == "__main__":
    main()
