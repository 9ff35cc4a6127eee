"""Shared pieces of the demo-model training: label tables, the library's input
conventions, seeding, ONNX export and the PyTorch-versus-OpenCV check."""

import contextlib
import ctypes
import json
import os
import random
import time

import cv2
import numpy as np
import onnx
import torch
import torch.nn.functional as F
from onnx import numpy_helper

# Label tables, in the class order of the engines.
CHARS = (
    [str(d) for d in range(10)]
    + list("ABCDEFGH")
    + ["WJ"]
    + list("JKLMNOPQRSTUVWXYZ")
    + list("云粤鄂豫渝新湘皖苏陕琼青宁闽蒙鲁辽京晋津冀吉沪黑桂贵赣甘浙川藏")
    + list("挂学警防")
)
assert len(CHARS) == 71 and CHARS[18] == "WJ" and CHARS[24] == "O" and "I" not in CHARS
PROVINCES = CHARS[36:67]
PLATE_COLORS = ["blue", "green", "yellow", "white"]
VEHICLE_LABELS = ["car", "bus", "truck"]
SCAN_LABELS = ["truck", "bus", "car", "suv", "van", "nowindow", "iveco", "pickup", "wheel"]
COLORS = ["black", "blue", "grey", "other", "red", "white", "yellow"]
TYPES = ["bus", "business_car", "construction_truck", "large_truck", "sedan",
         "small_truck", "suv", "tanker", "van"]

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
FONT_LATIN = "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Bold.ttf"
FONT_CJK = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc"
FONT_CJK_INDEX = 2  # Noto Sans CJK SC


def setup(seed, threads=None):
    """Fixed seeds and a fixed thread count (QUARROW_TRAIN_THREADS, default 2)."""
    threads = threads or int(os.environ.get("QUARROW_TRAIN_THREADS", "2"))
    torch.set_num_threads(threads)
    cv2.setNumThreads(1)
    random.seed(seed)
    np.random.seed(seed)
    torch.manual_seed(seed)
    return threads


def generate(fn, n, seed, chunk=50, first=0):
    """n samples of fn(rng), drawn in chunks of chunk samples, each chunk from its own
    generator seeded with (seed, chunk start), so the result does not depend on the
    number of worker processes (QUARROW_TRAIN_WORKERS, default 4) that draw them. With
    first (a multiple of chunk), samples first to first + n of the set of that seed: a
    large set drawn in parts is the same set as drawn at once."""
    import multiprocessing
    if first % chunk:
        raise ValueError(f"first ({first}) must be a multiple of chunk ({chunk})")
    starts = list(range(first, first + n, chunk))
    jobs = [(fn, seed, k, min(chunk, first + n - k)) for k in starts]
    workers = int(os.environ.get("QUARROW_TRAIN_WORKERS", "4"))
    if workers <= 1:
        parts = [_draw(j) for j in jobs]
    else:
        with multiprocessing.get_context("fork").Pool(workers) as pool:
            parts = pool.map(_draw, jobs, chunksize=1)
    return [s for part in parts for s in part]


def _draw(job):
    fn, seed, start, count = job
    cv2.setNumThreads(1)
    rng = np.random.default_rng([seed, start])
    return [fn(rng) for _ in range(count)]


def stack_canvases(items):
    """The first field of each item (uint8 canvases of one shape) as one uint8 tensor, and
    the items with that field set to None. Each canvas is released once it is copied, and
    the freed heap goes back to the system every few thousand (glibc keeps it otherwise),
    so a large set is held in memory once, not twice as np.stack of the list would."""
    xs = np.empty((len(items),) + items[0][0].shape, np.uint8)
    for i, t in enumerate(items):
        xs[i] = t[0]
        items[i] = (None,) + tuple(t[1:])
        if _malloc_trim and (i % 4096 == 4095 or i == len(items) - 1):
            _malloc_trim(0)
    return torch.from_numpy(xs), items


try:
    _malloc_trim = ctypes.CDLL("libc.so.6").malloc_trim
except (OSError, AttributeError):  # not glibc: the freed heap stays with the process
    _malloc_trim = None


def cpu_name():
    """The CPU's model name, as training-time records give it."""
    import platform
    try:
        with open("/proc/cpuinfo") as f:
            return next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")),
                        platform.processor())
    except OSError:
        return platform.processor()


def out_dir():
    d = os.environ.get("QUARROW_TRAIN_OUT", os.path.join(REPO, "build", "train"))
    os.makedirs(d, exist_ok=True)
    return d


# ---- the library's input conventions ---------------------------------------------------

def letterbox(img_bgr, net_w, net_h, pad=128):
    """What the detection model does before inference: aspect-preserving resize onto a
    net_w x net_h canvas filled with pad, centred, then BGR to RGB, float 0..255.
    Returns (canvas HxWx3 float32 RGB, ratio, wStart, hStart)."""
    h, w = img_bgr.shape[:2]
    ratio = float(np.float32(min(net_w / w, net_h / h)))
    nw, nh = int(np.float32(w) * np.float32(ratio)), int(np.float32(h) * np.float32(ratio))
    resized = cv2.resize(img_bgr, (nw, nh), interpolation=cv2.INTER_LINEAR)
    canvas = np.full((net_h, net_w, 3), pad, np.uint8)
    ws, hs = (net_w - nw) // 2, (net_h - nh) // 2
    canvas[hs:hs + nh, ws:ws + nw] = resized
    rgb = cv2.cvtColor(canvas, cv2.COLOR_BGR2RGB).astype(np.float32)
    return rgb, ratio, ws, hs


def class_input(img_bgr, net_w, net_h):
    """The classification model's input: BGR to RGB, float, stretched to the network
    size (no padding), HWC."""
    rgb = cv2.cvtColor(img_bgr, cv2.COLOR_BGR2RGB).astype(np.float32)
    return cv2.resize(rgb, (net_w, net_h), interpolation=cv2.INTER_LINEAR)


def feature_input(img_bgr, net_w, net_h):
    """The feature model's input: BGR kept, float, stretched, planar CHW."""
    f = cv2.resize(img_bgr.astype(np.float32), (net_w, net_h), interpolation=cv2.INTER_LINEAR)
    return np.ascontiguousarray(f.transpose(2, 0, 1))


def crop_rule(x, y, w, h, cols, rows):
    """The plate reader's enlargement of a plate box before the character stage."""
    bia = int(np.float32(h) * np.float32(0.3))
    x2, y2 = x + w + bia, y + h + bia
    x, y = max(1, x - bia), max(1, y - bia)
    return x, y, min(cols - 1, x2) - x, min(rows - 1, y2) - y


# ---- training -------------------------------------------------------------------------

_NATIVE_BF16 = None


def native_bf16_convolution():
    """Whether PyTorch runs a bfloat16 convolution on this CPU through oneDNN (CPUs with
    AVX-512), which multiplies bfloat16 operands and sums in float32. Elsewhere (AVX2 and
    older) it falls back to a generic kernel that sums in bfloat16 and runs some 30 times
    slower than float32."""
    global _NATIVE_BF16
    if _NATIVE_BF16 is None:
        conv = torch.nn.Conv2d(3, 4, 3)
        with torch.autograd.profiler.profile() as prof, torch.no_grad(), \
                torch.autocast("cpu", dtype=torch.bfloat16):
            conv(torch.zeros(1, 3, 8, 8))
        # the generic kernel shows as thnn_conv2d / slow_conv2d, oneDNN's as mkldnn_convolution
        _NATIVE_BF16 = not any("thnn" in e.name or "slow_conv" in e.name for e in prof.function_events)
    return _NATIVE_BF16


def bf16_route():
    """The convolutions bf16_autocast runs on this CPU, as training records name them."""
    return "oneDNN" if native_bf16_convolution() else "rounded float32 convolutions"


def _rounded_conv_forward(self, input, weight, bias):
    """A convolution of bfloat16-rounded operands in a float32 kernel, its result rounded
    to bfloat16: what the oneDNN kernel computes, up to the order of the float32 sums."""
    assert self.padding_mode == "zeros"
    with torch.autocast("cpu", enabled=False):
        r = lambda t: None if t is None else t.to(torch.bfloat16).float()
        return F.conv2d(r(input), r(weight), r(bias), self.stride, self.padding, self.dilation,
                        self.groups).to(torch.bfloat16)


@contextlib.contextmanager
def bf16_autocast():
    """bfloat16 autocast for a training loss. Where the CPU has no oneDNN bfloat16
    convolution, the convolutions take the float32 route of _rounded_conv_forward instead
    of the generic bfloat16 kernel, so the training does the same arithmetic at about the
    speed of float32 (up to the order of sums, as across core counts)."""
    emulate = not native_bf16_convolution()
    saved = torch.nn.Conv2d._conv_forward
    if emulate:
        torch.nn.Conv2d._conv_forward = _rounded_conv_forward
    try:
        with torch.autocast("cpu", dtype=torch.bfloat16):
            yield
    finally:
        torch.nn.Conv2d._conv_forward = saved


def fit(model, steps, batch, n, seed, loss_of, timer, every, parts=None):
    """The demo models' training loop: AdamW under a one-cycle schedule on batches drawn
    from n samples by a generator seeded with seed. loss_of(idx, g) returns the batch
    loss and may draw further from g (after the batch indices).

    parts=(count, draw_part) trains on a set too large for memory: the n samples are one
    of count parts, and draw_part(p) replaces them by part p before the first of its
    equal share of the steps (part 0 before step 0)."""
    if parts and not 1 <= parts[0] <= steps:
        raise ValueError(f"{parts[0]} parts for {steps} steps")
    opt = torch.optim.AdamW(model.parameters(), 2e-3, weight_decay=1e-4)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, 3e-3, total_steps=steps, pct_start=0.1)
    g = torch.Generator().manual_seed(seed)
    starts = {p * steps // parts[0]: p for p in range(parts[0])} if parts else {}
    model.train()
    for step in range(steps):
        if step in starts:
            parts[1](starts[step])
        idx = torch.randint(0, n, (batch,), generator=g)
        loss = loss_of(idx, g)
        opt.zero_grad()
        loss.backward()
        opt.step()
        sched.step()
        if step % every == 0:
            print(f"step {step} loss {loss.item():.4f} t {timer()}s", flush=True)


# ---- export and check -----------------------------------------------------------------

def _inline_identities(path):
    """The exporter may alias identical weights through Identity nodes, which OpenCV's
    importer rejects: replace each by a copy of its source initializer."""
    model = onnx.load(path)
    g = model.graph
    inits = {i.name: i for i in g.initializer}
    keep = []
    for node in g.node:
        if node.op_type == "Identity" and node.input[0] in inits:
            t = numpy_helper.from_array(numpy_helper.to_array(inits[node.input[0]]), node.output[0])
            g.initializer.append(t)
            inits[t.name] = t
        else:
            keep.append(node)
    del g.node[:]
    g.node.extend(keep)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def export(model, example, path, input_name, output_names):
    model.eval()
    with torch.no_grad():
        torch.onnx.export(model, example, path, opset_version=11, input_names=[input_name],
                          output_names=output_names, do_constant_folding=True)
    _inline_identities(path)
    return path


def opencv_forward(path, output_names):
    """Returns f(batch ndarray) -> list of outputs run through OpenCV DNN."""
    net = cv2.dnn.readNetFromONNX(path)

    def run(x):
        net.setInput(np.ascontiguousarray(x, np.float32))
        outs = net.forward(output_names)
        return [np.array(o) for o in outs]
    return run


def compare(model, path, inputs, output_names, tol=1e-3):
    """Runs every input (a list of single-image batches) through PyTorch and OpenCV and
    fails unless every output has the same shape and agrees within tol (relative to
    the output's range). Returns the OpenCV outputs and the largest difference."""
    cv_run = opencv_forward(path, output_names)
    model.eval()
    worst = 0.0
    cv_outs = []
    with torch.no_grad():
        for x in inputs:
            t_outs = model(torch.from_numpy(x))
            t_outs = t_outs if isinstance(t_outs, (tuple, list)) else [t_outs]
            c_outs = cv_run(x)
            for name, t, c in zip(output_names, t_outs, c_outs):
                t = t.numpy()
                if t.shape != c.shape:
                    raise SystemExit(f"{path}: output {name} has shape {c.shape} in OpenCV, "
                                     f"{t.shape} in PyTorch")
                diff = float(np.abs(t - c).max()) / max(1.0, float(np.abs(t).max()))
                worst = max(worst, diff)
            cv_outs.append(c_outs)
    if worst > tol:
        raise SystemExit(f"{path}: OpenCV differs from PyTorch by {worst:g}")
    return cv_outs, worst


def write_result(name, result):
    """One JSON record per model, gathered into the manifest by make_manifest.py."""
    path = os.path.join(out_dir(), name + ".json")
    with open(path, "w") as f:
        json.dump(result, f, indent=2, ensure_ascii=False)
    print(json.dumps(result, ensure_ascii=False))


class Timer:
    def __init__(self):
        self.t0 = time.time()

    def __call__(self):
        return round(time.time() - self.t0, 1)
