"""Vehicle colour (7 classes) and vehicle type (9 classes) classifiers.

Input binding: 1 x H x W x 3 floats, RGB 0..255, the vehicle crop stretched to the
network size. Output binding: 1 x C class probabilities (they already sum to one, so
the library's shift-and-divide leaves them as they are).

usage: train_classifiers.py color|type"""

import sys

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

from common import (COLORS, TYPES, Timer, class_input, compare, export, fit, out_dir, setup,
                    write_result)
import augment
import photos
import plates
from plates import photometric
from vehicles import TYPE_KINDS, random_identity, vehicle_crop

TASKS = {
    "color": dict(net=(64, 64), labels=COLORS, widths=[16, 32, 64, 96], seed=3101, steps=5000,
                  batch=32, train_n=14000, engine="color"),
    "type": dict(net=(96, 64), labels=TYPES, widths=[16, 32, 64, 96], seed=3202, steps=5000,
                 batch=32, train_n=14000, engine="type"),
}
TEST_N = 500


def cbr(cin, cout, stride=1):
    return nn.Sequential(nn.Conv2d(cin, cout, 3, stride, 1, bias=False), nn.BatchNorm2d(cout),
                         nn.ReLU(inplace=True))


class Classifier(nn.Module):
    def __init__(self, ncls, c):
        super().__init__()
        self.body = nn.Sequential(cbr(3, c[0], 2), cbr(c[0], c[1], 2), cbr(c[1], c[1]),
                                  cbr(c[1], c[2], 2), cbr(c[2], c[2]), cbr(c[2], c[3], 2),
                                  cbr(c[3], c[3]))
        self.fc = nn.Linear(c[3], ncls)

    def logits(self, x_nchw01):
        f = F.adaptive_avg_pool2d(self.body(x_nchw01), 1).flatten(1)
        return self.fc(f)

    def forward(self, x_nhwc):
        """Export graph: NHWC RGB 0..255 in, probabilities out."""
        return torch.softmax(self.logits(x_nhwc.permute(0, 3, 1, 2) * (1.0 / 255.0)), 1)


def sample(task, rng):
    cfg = TASKS[task]
    if task == "color":
        label = int(rng.integers(len(COLORS)))
        ident = random_identity(rng, color=COLORS[label])
    else:
        label = int(rng.integers(len(TYPES)))
        kinds = TYPE_KINDS[TYPES[label]]
        ident = random_identity(rng, kind=kinds[rng.integers(len(kinds))])
    # generous margins and backgrounds of another colour than the body: the label must
    # follow the vehicle
    crop = vehicle_crop(rng, ident, small=True, margin=0.25, flat_p=0.3 if task == "color" else 0.1)
    if task == "type":
        if rng.random() < 0.5:
            crop = augment.photometric(crop, rng)
        else:
            photometric(crop, rng)
    else:  # colour must survive lighting, but not a colour cast that changes the class
        if rng.random() < 0.7:
            crop = augment.light(crop, rng, 0.4, 1.6, cast=5.0)
        if rng.random() < 0.3:
            crop = augment.blur(crop, rng)
        if rng.random() < 0.4:
            crop = augment.noise(crop, rng)
        if rng.random() < 0.3:
            crop = augment.jpeg(crop, rng)
    return class_input(crop, *cfg["net"]), label


def main(task):
    cfg = TASKS[task]
    threads = setup(cfg["seed"])
    timer = Timer()
    photos.load(photos.TRAIN_SOURCES)  # before the first sample, so no sample pays for it
    plates.draw_inks("train")
    rng = np.random.default_rng(cfg["seed"])
    train = [sample(task, rng) for _ in range(cfg["train_n"])]
    trng = np.random.default_rng(cfg["seed"] + 1)
    test = [sample(task, trng) for _ in range(TEST_N)]
    gen_s = timer()
    xs = torch.from_numpy(np.stack([t[0] for t in train])).permute(0, 3, 1, 2) / 255.0
    ys = torch.tensor([t[1] for t in train])
    model = Classifier(len(cfg["labels"]), cfg["widths"])
    steps, batch = cfg["steps"], cfg["batch"]
    fit(model, steps, batch, len(train), cfg["seed"],
        lambda idx, g: F.cross_entropy(model.logits(xs[idx]), ys[idx]), timer, 200)
    train_s = timer() - gen_s
    model.eval()
    nw, nh = cfg["net"]
    path = f"{out_dir()}/{cfg['engine']}.onnx"
    export(model, torch.zeros(1, nh, nw, 3), path, "input", ["probs"])
    inputs = [t[0][None] for t in test]
    cv_outs, diff = compare(model, path, inputs, ["probs"])
    with torch.no_grad():
        t_ok = sum(int(model(torch.from_numpy(x))[0].argmax()) == t[1] for x, t in zip(inputs, test))
    c_ok = sum(int(o[0][0].argmax()) == t[1] for o, t in zip(cv_outs, test))
    write_result(cfg["engine"], dict(
        engine=cfg["engine"] + ".engine", source=f"tools/train/train_classifiers.py {task}",
        seed=cfg["seed"], steps=steps, batch=batch, threads=threads,
        params=sum(p.numel() for p in model.parameters()), data_seconds=gen_s,
        train_seconds=round(train_s, 1), input=[1, nh, nw, 3],
        outputs={"probs": [1, len(cfg["labels"])]},
        heldout=dict(n=TEST_N, metric="top-1 accuracy", pytorch=t_ok / TEST_N,
                     opencv=c_ok / TEST_N, max_rel_diff=diff)))


if __name__ == "__main__":
    main(sys.argv[1])
