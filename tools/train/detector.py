"""A small single-shot detector in the layout the library's detection model expects.

Input binding: batch x H x W x 3 floats, RGB 0..255. Outputs: scores batch x N x C
(objectness times class probability) and boxes batch x N x 1 x 4 (x1, y1, x2, y2 in
canvas pixels). Each head predicts one box per grid cell; during training only the cell
that holds an object's centre is positive, every other cell is a negative."""

import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

WH_RANGE = math.log(16.0)  # a head covers anchor/16 .. anchor*16


def cbr(cin, cout, stride=1, dil=1):
    return nn.Sequential(nn.Conv2d(cin, cout, 3, stride, dil, dilation=dil, bias=False),
                         nn.BatchNorm2d(cout), nn.ReLU(inplace=True))


class Head(nn.Module):
    def __init__(self, cin, ncls, stride, anchor, gw, gh):
        super().__init__()
        self.stride, self.anchor, self.gw, self.gh = stride, anchor, gw, gh
        self.conv = cbr(cin, cin)
        self.xy = nn.Conv2d(cin, 2, 1)
        self.wh = nn.Conv2d(cin, 2, 1)
        self.obj = nn.Conv2d(cin, 1, 1)
        self.cls = nn.Conv2d(cin, ncls, 1)
        nn.init.constant_(self.obj.bias, -4.6)
        gy, gx = np.meshgrid(np.arange(gh), np.arange(gw), indexing="ij")
        grid = np.stack([gx, gy])[None].astype(np.float32) * stride
        self.register_buffer("grid", torch.from_numpy(grid))
        # centre and size to corners, as a fixed 1x1 convolution (OpenCV's importer
        # mishandles broadcasting constants here)
        m = np.array([[1, 0, -0.5, 0], [0, 1, 0, -0.5], [1, 0, 0.5, 0], [0, 1, 0, 0.5]],
                     np.float32)
        self.register_buffer("corners", torch.from_numpy(m[:, :, None, None]))

    def raw(self, f):
        f = self.conv(f)
        return self.xy(f), self.wh(f), self.obj(f), self.cls(f)

    def decode(self, f):
        xy, wh, obj, cls = self.raw(f)
        b = xy.shape[0]
        cxy = torch.sigmoid(xy) * self.stride + self.grid
        size = torch.exp(torch.tanh(wh) * WH_RANGE) * self.anchor
        box = F.conv2d(torch.cat([cxy, size], 1), self.corners)
        n = self.gw * self.gh
        box = box.reshape(b, 4, n).permute(0, 2, 1)
        prob = torch.softmax(cls.reshape(b, -1, n).permute(0, 2, 1), -1)
        objp = torch.sigmoid(obj).reshape(b, 1, n).permute(0, 2, 1)
        return prob * objp, box


class Detector(nn.Module):
    """widths: channels at strides 2, 4, 8, 16, 32; heads: [(stride, anchor, max side)]
    in increasing stride; an object goes to the first head whose max side covers it (and
    to its neighbour near the boundary between them)."""

    def __init__(self, net_w, net_h, ncls, widths, heads, extra8=1, cls_weight=None):
        super().__init__()
        self.net_w, self.net_h, self.ncls = net_w, net_h, ncls
        self.head_cfg = heads
        self.cls_weight = cls_weight  # optional per-class weights of the class loss
        c = widths
        self.s8 = nn.Sequential(cbr(3, c[0], 2), cbr(c[0], c[1], 2), cbr(c[1], c[1]),
                                cbr(c[1], c[2], 2), cbr(c[2], c[2]),
                                *[cbr(c[2], c[2], dil=2) for _ in range(extra8)])
        top = max(s for s, _, _ in heads)
        self.s16 = nn.Sequential(cbr(c[2], c[3], 2), cbr(c[3], c[3])) if top >= 16 else None
        self.s32 = nn.Sequential(cbr(c[3], c[4], 2), cbr(c[4], c[4])) if top >= 32 else None
        chans = {8: c[2], 16: c[3] if len(c) > 3 else 0, 32: c[4] if len(c) > 4 else 0}
        self.heads = nn.ModuleList([Head(chans[s], ncls, s, a, net_w // s, net_h // s)
                                    for s, a, _ in heads])

    def features(self, x):
        f8 = self.s8(x)
        out = {8: f8}
        if self.s16 is not None:
            out[16] = self.s16(f8)
        if self.s32 is not None:
            out[32] = self.s32(out[16])
        return out

    def raw(self, x_nchw01):
        f = self.features(x_nchw01)
        return [h.raw(f[h.stride]) for h in self.heads]

    def forward(self, x_nhwc):
        """Export graph: NHWC RGB 0..255 in, (scores, boxes) out."""
        x = x_nhwc.permute(0, 3, 1, 2) * (1.0 / 255.0)
        f = self.features(x)
        scores, boxes = zip(*[h.decode(f[h.stride]) for h in self.heads])
        scores = torch.cat(scores, 1) if len(scores) > 1 else scores[0]
        boxes = torch.cat(boxes, 1) if len(boxes) > 1 else boxes[0]
        return scores, boxes.unsqueeze(2)

    # ---- training -------------------------------------------------------------------

    def heads_for(self, side, overlap=1.25):
        """The heads an object of this longer side trains: the first whose max side
        covers it, and also its neighbour when the side lies within a factor overlap
        of the boundary between them, so no size falls between two heads."""
        maxes = [m for _, _, m in self.head_cfg]
        k = next((i for i, m in enumerate(maxes) if side <= m), len(maxes) - 1)
        out = [k]
        if k + 1 < len(maxes) and side * overlap > maxes[k]:
            out.append(k + 1)
        if k > 0 and side < maxes[k - 1] * overlap:
            out.append(k - 1)
        return out

    def targets(self, objects):
        """objects: per image a list of (cls, x1, y1, x2, y2) in canvas pixels."""
        B = len(objects)
        T = []
        for h in self.heads:
            T.append(dict(obj=np.zeros((B, 1, h.gh, h.gw), np.float32),
                          cls=np.full((B, h.gh, h.gw), -1, np.int64),
                          xy=np.zeros((B, 2, h.gh, h.gw), np.float32),
                          wh=np.zeros((B, 2, h.gh, h.gw), np.float32)))
        for b, objs in enumerate(objects):
            # smaller objects first so that they keep a shared centre cell
            for c, x1, y1, x2, y2 in sorted(objs, key=lambda o: (o[3] - o[1]) * (o[4] - o[2])):
                w, hgt = x2 - x1, y2 - y1
                if w < 2 or hgt < 2:
                    continue
                cx, cy = (x1 + x2) / 2, (y1 + y2) / 2
                for k in self.heads_for(max(w, hgt)):
                    h, t = self.heads[k], T[k]
                    gx, gy = int(cx // h.stride), int(cy // h.stride)
                    if not (0 <= gx < h.gw and 0 <= gy < h.gh) or t["obj"][b, 0, gy, gx] > 0:
                        continue
                    t["obj"][b, 0, gy, gx] = 1
                    t["cls"][b, gy, gx] = c
                    t["xy"][b, :, gy, gx] = (cx / h.stride - gx, cy / h.stride - gy)
                    t["wh"][b, :, gy, gx] = np.clip(np.log([w / h.anchor, hgt / h.anchor]) / WH_RANGE,
                                                    -0.98, 0.98)
        return [{k: torch.from_numpy(v) for k, v in t.items()} for t in T]

    def loss(self, x_nchw01, objects):
        outs = self.raw(x_nchw01)
        T = self.targets(objects)
        npos = max(1.0, float(sum(t["obj"].sum() for t in T)))
        lo = lc = lb = 0.0
        for (xy, wh, obj, cls), t in zip(outs, T):
            lo = lo + F.binary_cross_entropy_with_logits(obj, t["obj"], reduction="sum")
            pos = t["cls"] >= 0
            if pos.any():
                lc = lc + F.cross_entropy(cls.permute(0, 2, 3, 1)[pos], t["cls"][pos],
                                          weight=self.cls_weight, reduction="sum")
                m = pos.unsqueeze(1).expand_as(xy)
                lb = lb + F.binary_cross_entropy_with_logits(xy[m], t["xy"][m], reduction="sum")
                lb = lb + 5.0 * F.l1_loss(torch.tanh(wh[m]), t["wh"][m], reduction="sum")
        return (lo + lc + lb) / npos


def iou(a, b):
    ix = max(0, min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0]))
    iy = max(0, min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1]))
    inter = ix * iy
    u = a[2] * a[3] + b[2] * b[3] - inter
    return inter / u if u > 0 else 0.0


def decode(scores, boxes, ratio, ws, hs, score_thr, iou_thr):
    """The library's decoding of one image: best class per candidate, strict threshold,
    map back to image pixels with truncation, class-agnostic suppression. Returns a list
    of (x, y, w, h, score, cls) in descending score."""
    cls = scores.argmax(1)
    best = scores[np.arange(len(cls)), cls]
    cand = []
    for i in np.nonzero(best > score_thr)[0]:
        p = boxes[i].reshape(-1)[:4]
        x1 = int(np.float32(p[0] - ws) / np.float32(ratio))
        y1 = int(np.float32(p[1] - hs) / np.float32(ratio))
        x2 = int(np.float32(p[2] - ws) / np.float32(ratio))
        y2 = int(np.float32(p[3] - hs) / np.float32(ratio))
        cand.append((x1, y1, x2 - x1, y2 - y1, float(best[i]), int(cls[i])))
    cand.sort(key=lambda c: -c[4])
    keep = []
    for c in cand:
        if all(iou(c, k) <= iou_thr for k in keep):
            keep.append(c)
    return keep
