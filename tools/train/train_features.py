"""Re-identification feature network.

Input binding: 1 x 3 x 64 x 128 floats, planar B, G, R planes 0..255 (the feature model
keeps OpenCV's channel order), the crop stretched to the network size. Output binding:
1 x 128 raw features; the library's distance scales them to unit length.

Trained as a cosine classifier over synthetic identities, each rendered several times
with another pose, scale, light, background and noise; measured by rank-1 retrieval
among held-out identities."""

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

from common import Timer, compare, export, feature_input, fit, out_dir, setup, write_result
import augment
import photos
import plates
from plates import photometric
from vehicles import random_identity, vehicle_crop

NET_W, NET_H, DIM = 128, 64, 128
SEED, STEPS, BATCH = 4101, 2400, 48
TRAIN_IDS, TRAIN_VIEWS = 1000, 6
TEST_IDS, TEST_VIEWS = 100, 4


def cbr(cin, cout, stride=1):
    return nn.Sequential(nn.Conv2d(cin, cout, 3, stride, 1, bias=False), nn.BatchNorm2d(cout),
                         nn.ReLU(inplace=True))


class Embedder(nn.Module):
    def __init__(self, nids):
        super().__init__()
        c = [24, 48, 64, 128]
        self.body = nn.Sequential(cbr(3, c[0], 2), cbr(c[0], c[1], 2), cbr(c[1], c[1]),
                                  cbr(c[1], c[2], 2), cbr(c[2], c[2]), cbr(c[2], c[3], 2),
                                  cbr(c[3], c[3]))
        self.fc = nn.Linear(c[3] * 2, DIM)
        self.proto = nn.Parameter(torch.randn(nids, DIM) * 0.1)

    def embed(self, x_nchw01):
        f = self.body(x_nchw01)
        # average and max pooling keep both the overall look and small details
        f = torch.cat([F.adaptive_avg_pool2d(f, 1), F.adaptive_max_pool2d(f, 1)], 1).flatten(1)
        return self.fc(f)

    def forward(self, x_bgr):
        """Export graph: NCHW BGR 0..255 in, features out."""
        return self.embed(x_bgr * (1.0 / 255.0))

    def loss(self, x, y, scale=16.0, margin=0.2):
        e = F.normalize(self.embed(x), dim=1)
        cos = e @ F.normalize(self.proto, dim=1).t()
        cos = cos - margin * F.one_hot(y, cos.shape[1])
        return F.cross_entropy(scale * cos, y)


def view(rng, ident):
    crop = vehicle_crop(rng, ident, small=True, jitter=0.05, margin=0.1)
    photometric(crop, rng)
    if rng.random() < 0.3:
        crop = augment.light(crop, rng, 0.6, 1.4, cast=6.0)
    return feature_input(crop, NET_W, NET_H)


def rank1(feats, ids):
    f = feats / np.linalg.norm(feats, axis=1, keepdims=True)
    d = np.sqrt(np.maximum(0, 2 - 2 * f @ f.T))
    np.fill_diagonal(d, np.inf)
    nearest = d.argmin(1)
    r1 = float(np.mean(ids[nearest] == ids))
    same = ids[:, None] == ids[None, :]
    np.fill_diagonal(same, False)
    # share of (same, different) pairs around one query ordered correctly
    ok = tot = 0
    for i in range(len(ids)):
        ds, dd = d[i][same[i]], d[i][~same[i] & np.isfinite(d[i])]
        ok += (ds[:, None] < dd[None, :]).sum()
        tot += ds.size * dd.size
    return r1, ok / tot


def views_of_identities(rng, ids, views):
    """views images of each of ids random vehicles, labelled 0..ids-1 in order."""
    xs, ys = [], []
    for i in range(ids):
        ident = random_identity(rng)
        for _ in range(views):
            xs.append(view(rng, ident))
            ys.append(i)
    return xs, ys


def main():
    threads = setup(SEED)
    timer = Timer()
    photos.load(photos.TRAIN_SOURCES)  # before the first sample, so no sample pays for it
    plates.draw_inks("train")
    xs, ys = views_of_identities(np.random.default_rng(SEED), TRAIN_IDS, TRAIN_VIEWS)
    tx, ty = views_of_identities(np.random.default_rng(SEED + 1), TEST_IDS, TEST_VIEWS)
    gen_s = timer()
    X = torch.from_numpy(np.stack(xs)) / 255.0
    Y = torch.tensor(ys)
    model = Embedder(TRAIN_IDS)
    fit(model, STEPS, BATCH, len(ys), SEED, lambda idx, g: model.loss(X[idx], Y[idx]), timer, 200)
    train_s = timer() - gen_s
    model.eval()
    path = f"{out_dir()}/feature.onnx"
    # the prototypes belong to training only
    export(model, torch.zeros(1, 3, NET_H, NET_W), path, "input", ["feature"])
    inputs = [x[None] for x in tx]
    cv_outs, diff = compare(model, path, inputs, ["feature"])
    with torch.no_grad():
        t_f = np.stack([model(torch.from_numpy(x))[0].numpy() for x in inputs])
    c_f = np.stack([o[0][0] for o in cv_outs])
    ids = np.array(ty)
    t_r1, t_pairs = rank1(t_f, ids)
    c_r1, c_pairs = rank1(c_f, ids)
    write_result("feature", dict(
        engine="feature.engine", source="tools/train/train_features.py", seed=SEED,
        steps=STEPS, batch=BATCH, threads=threads,
        params=sum(p.numel() for n, p in model.named_parameters() if n != "proto"),
        data_seconds=gen_s, train_seconds=round(train_s, 1), input=[1, 3, NET_H, NET_W],
        outputs={"feature": [1, DIM]},
        heldout=dict(n=len(ids), identities=TEST_IDS, metric="rank-1 retrieval among held-out identities; "
                     "share of same/different pairs ordered correctly",
                     pytorch=dict(rank1=t_r1, pairs=t_pairs), opencv=dict(rank1=c_r1, pairs=c_pairs),
                     max_rel_diff=diff)))


if __name__ == "__main__":
    main()
