"""scripts/onnx-dynamic-batch.py on small fixed-batch networks built here:
  - a reshape to a constant [1, -1] (shared by two reshapes) and a scale: made dynamic,
    and batch 3 equals three single runs through OpenCV;
  - a reshape whose target is computed by a Concat of constants: its batch of 1 cannot
    be rewritten, and the result is refused (shape inference cannot show the batch
    follows);
  - an input that is not of batch 1: refused.

    onnx_dynamic_batch_test.py SCRIPT WORKDIR
"""

import os
import subprocess
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

script, work = sys.argv[1], sys.argv[2]
os.makedirs(work, exist_ok=True)


def save(name, nodes, initializers, in_shape, out_shape):
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, in_shape)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, out_shape)],
        initializer=initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    onnx.checker.check_model(model)
    path = f"{work}/{name}.onnx"
    onnx.save(model, path)
    return path


def run(*args):
    return subprocess.run([sys.executable, script, *args], capture_output=True, text=True)


flat = numpy_helper.from_array(np.array([1, -1], dtype=np.int64), "flat")
back = numpy_helper.from_array(np.array([1, 4, 4, 3], dtype=np.int64), "back")
half = numpy_helper.from_array(np.array([0.5], dtype=np.float32), "half")
good = save("good", [
    helper.make_node("Reshape", ["x", "flat"], ["a"]),
    helper.make_node("Mul", ["a", "half"], ["b"]),
    helper.make_node("Reshape", ["b", "back"], ["c"]),
    helper.make_node("Reshape", ["c", "flat"], ["y"]),
], [flat, back, half], [1, 4, 4, 3], [1, 48])
result = run(good, "-o", f"{work}/good-dynamic.onnx", "--check", "3")
assert result.returncode == 0, result.stderr
assert "3 reshape target(s)" in result.stdout, result.stdout
model = onnx.load(f"{work}/good-dynamic.onnx")
assert model.graph.input[0].type.tensor_type.shape.dim[0].dim_param == "batch"
assert model.graph.output[0].type.tensor_type.shape.dim[0].dim_param == "batch"
targets = {i.name: numpy_helper.to_array(i).tolist() for i in model.graph.initializer}
assert [0, -1] in targets.values() and [0, 4, 4, 3] in targets.values(), targets

one = numpy_helper.from_array(np.array([1], dtype=np.int64), "one")
rest = numpy_helper.from_array(np.array([-1], dtype=np.int64), "rest")
stuck = save("stuck", [
    helper.make_node("Concat", ["one", "rest"], ["shape"], axis=0),
    helper.make_node("Reshape", ["x", "shape"], ["a"]),
    helper.make_node("Mul", ["a", "half"], ["y"]),
], [one, rest, half], [1, 4, 4, 3], [1, 48])
result = run(stuck, "-o", f"{work}/stuck-dynamic.onnx")
assert result.returncode != 0 and "cannot tell" in result.stderr, result

wide = save("wide", [helper.make_node("Mul", ["x", "half"], ["y"])], [half], [2, 3], [2, 3])
result = run(wide, "-o", f"{work}/wide-dynamic.onnx")
assert result.returncode != 0 and "fixed batch of 1" in result.stderr, result
print("onnx-dynamic-batch: 3 cases passed")
