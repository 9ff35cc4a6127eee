"""Held-out evaluation of a set of engines through the quarrow command.

Draws images that no training saw (another seed, fonts and photographs kept out of
training, the perturbations below), runs them through `quarrow detect`, `plates`,
`color` and `analyze` with the given engine directory, and prints one figure per line
and a JSON summary. Every figure is measured end to end through the front ends, never
on ground-truth crops of the network inputs.

usage: evaluate_heldout.py [--engine-dir data/demo] [--quarrow build/bin/quarrow]
                           [--photos DIR] [--json OUT] [--option=OPT ...] [--no-two-row] [--seed N]
                           [--draws K]

The command runs with its defaults, as a user types it (two-row plates read in order,
reads corrected by the plate format, the region engine of the engine directory when it is
there); --option=OPT (repeatable, e.g. --option=--one-row) adds an option to every
plates and analyze run, and the printout and JSON name the options a figure needs. The
plates of held-out fonts and the plate crops, all one-row, are read again with --one-row
to count the one-row reads that the two-row order changes. The held-out scenes are
composed as the bundled ones; mirrored, they count the reads reported valid. Vehicle
colour is measured on crops of held-out photographs, half of them lit in ways the
training never draws (tone curve, colour temperature, vignette, a cast shadow), per
class.
--photos adds the images of DIR (searched recursively) to the no-vehicle photographs;
--draws K repeats the evaluation on K draws (seeds N, N + 10, ...) and prints the main
figures as mean (lowest-highest) over them. The scenes' plates that are not read exactly
are counted by kind (two-row, region character, ...), and the region characters misread
on one-row plates by the plate's width, summed over the draws."""

import argparse
import glob
import json
import os
import subprocess
import sys
import tempfile

import cv2
import numpy as np

import augment
import photos
import plates
from common import CHARS, COLORS, PLATE_COLORS, REPO, TYPES
from make_scenes import place, scene_frame
from vehicles import KIND_NAMES, random_identity, vehicle_crop

SEED = 9901  # no training script draws from this seed or the ones after it
WIDTHS = list(range(40, 401, 20))


def parse():
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine-dir", default=os.path.join(REPO, "data", "demo"))
    ap.add_argument("--quarrow", default=os.path.join(REPO, "build", "bin", "quarrow"))
    ap.add_argument("--photos", default=None)
    ap.add_argument("--json", default=None)
    ap.add_argument("--option", action="append", default=[], metavar="OPT",
                    help="an option of the command's plates and analyze runs (repeatable; "
                    "default: none, the command's defaults)")
    ap.add_argument("--no-two-row", dest="option", action="append_const", const="--one-row",
                    help="the same as --option=--one-row")
    ap.add_argument("--seed", type=int, default=SEED,
                    help=f"draws from the four seeds after this one (default {SEED}; not below it, "
                    "where the trainings draw)")
    ap.add_argument("--draws", type=int, default=1, help="draws to evaluate, seeds 10 apart")
    args = ap.parse_args()
    if args.seed < SEED:
        ap.error(f"--seed must be at least {SEED}")
    if args.draws < 1:
        ap.error("--draws must be at least 1")
    return args


class Tool:
    def __init__(self, args, tmp):
        self.exe, self.engines, self.tmp, self.options = args.quarrow, args.engine_dir, tmp, args.option
        self.n = 0

    def save(self, img, ext=".png"):
        self.n += 1
        path = os.path.join(self.tmp, f"{self.n:05d}{ext}")
        if not cv2.imwrite(path, img):
            raise SystemExit(f"cannot write {path}")
        return path

    def run(self, task, paths, extra=()):
        """Records of the command by source path; fails on a non-zero exit."""
        out = {}
        for k in range(0, len(paths), 200):
            options = self.options if task in ("plates", "analyze") else []
            cmd = [self.exe, task, "--engine-dir", self.engines, "--no-progress", *options, *extra,
                   *paths[k:k + 200]]
            r = subprocess.run(cmd, capture_output=True, text=True)
            if r.returncode != 0:
                raise SystemExit(f"{' '.join(cmd[:4])} ... failed ({r.returncode}): {r.stderr[-2000:]}")
            for line in r.stdout.splitlines():
                rec = json.loads(line)
                out[rec["source"]] = rec
        missing = [p for p in paths if p not in out]
        if missing:
            raise SystemExit(f"quarrow {task} gave no record for {missing[0]}")
        return out


def text_of(boxes):
    return "".join(CHARS[c[0]] for c in boxes)


def plate_read(reads, cx, cy):
    """The read whose reported rectangle holds the plate centre (the last, as the tests)."""
    hit = [p for p in reads if p["x"] <= cx < p["x"] + p["width"] and p["y"] <= cy < p["y"] + p["height"]]
    return hit[-1] if hit else None


MISREADS = ["two-row", "region character", "region character and more", "other", "not found"]


def misread_kind(truth, chars, read):
    """Why a plate is not read exactly: "not found", "two-row" (characters out of order
    count here too), "region character" (only the region character wrong, missing or
    extra), "region character and more" or "other"."""
    if read is None:
        return "not found"
    if two_rows(chars):
        return "two-row"
    region = CHARS[chars[0][0]]
    rest = truth[len(region):]
    if rest and read.endswith(rest):
        return "region character"
    return "other" if read.startswith(region) else "region character and more"


def in_order(misreads, bands):
    """The misread counts in the order of MISREADS, and the width bands narrowest first."""
    return ({k: misreads[k] for k in MISREADS if k in misreads},
            dict(sorted(bands.items(), key=lambda kv: int(kv[0]))))


def two_rows(chars):
    """Whether the last character box lies below the first (a two-row plate)."""
    return (chars[-1][2] + chars[-1][4]) / 2 > chars[0][4]


def iou(a, b):
    ix = max(0, min(a[2], b[2]) - max(a[0], b[0]))
    iy = max(0, min(a[3], b[3]) - max(a[1], b[1]))
    u = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - ix * iy
    return ix * iy / u if u > 0 else 0.0


def grey_frame(rng, W=1280, H=720):
    img = np.full((H, W, 3), rng.uniform(60, 200), np.float32)
    if rng.random() < 0.5:
        img += rng.normal(0, rng.uniform(8, 30), img.shape)
    return np.clip(img, 0, 255).astype(np.uint8)


def pasted(rng, width, two_row=False):
    """One held-out plate of the given width on a plain or noisy grey 1280 x 720 frame."""
    img = grey_frame(rng)
    plate, _, boxes = plates.render_plate(rng, two_row=two_row)
    h = width * plate.shape[0] / plate.shape[1]
    cx, cy = rng.uniform(width / 2 + 20, 1260 - width / 2), rng.uniform(h / 2 + 20, 700 - h / 2)
    box, _ = plates.warp_into(img, plate, boxes, cx, cy, width)
    return img, ((box[0] + box[2]) / 2, (box[1] + box[3]) / 2), text_of(boxes)


def plate_rows(tool, rng):
    res = {}
    # plates in held-out fonts, 80 to 200 pixels wide in 1280 x 720
    items = [pasted(rng, rng.uniform(80, 200)) for _ in range(200)]
    res["fonts"] = score_plates(tool, items, one_row=True)
    # the width sweep
    sweep = {}
    for w in WIDTHS:
        sweep[w] = score_plates(tool, [pasted(rng, w) for _ in range(20)])["found"]
    res["widths"] = sweep
    # a plate crop given as the whole image
    items = []
    for _ in range(120):
        plate, _, boxes = plates.render_plate(rng, two_row=False)
        h, w = plate.shape[:2]
        m = [int(v) for v in rng.uniform(0, 0.04, 4) * [w, h, w, h]]
        img = cv2.copyMakeBorder(plate, m[1], m[3], m[0], m[2], cv2.BORDER_REPLICATE)
        s = rng.uniform(0.3, 1.0)
        img = cv2.resize(img, None, fx=s, fy=s, interpolation=cv2.INTER_AREA)
        items.append((img, (img.shape[1] / 2, img.shape[0] / 2), text_of(boxes)))
    res["whole"] = score_plates(tool, items, one_row=True)
    # two-row yellow plates, 120 to 300 pixels wide
    items = [pasted(rng, rng.uniform(120, 300), two_row=True) for _ in range(60)]
    res["two_row"] = score_plates(tool, items)
    return res


def score_plates(tool, items, one_row=False):
    """found and exact shares of items (image, plate centre, text); with one_row (items of
    one-row plates only) also how many reads --one-row gives differently."""
    paths = [tool.save(img) for img, _, _ in items]
    recs = tool.run("plates", paths)
    found = exact = 0
    for p, (_, (cx, cy), text) in zip(paths, items):
        hit = plate_read(recs[p]["plates"], cx, cy)
        found += hit is not None
        exact += hit is not None and hit["text"] == text
    res = dict(n=len(items), found=found / len(items), exact=exact / len(items))
    if one_row:
        again = tool.run("plates", paths, ["--one-row"])
        reads = [(a, b) for p in paths for a, b in zip(recs[p]["plates"], again[p]["plates"])]
        res["one_row_reads"] = dict(n=len(reads), changed=sum(a["text"] != b["text"] for a, b in reads))
    return res


def negatives(tool, rng, extra_dir):
    imgs = []
    for img in photos.load(photos.HELDOUT_SOURCES):
        imgs.append(img)
        imgs.append(photos.photo_patch(rng, 1280, 720, photos.HELDOUT_SOURCES))
    for _ in range(10):
        img = photos.texture(rng, 1280, 720)
        imgs.append(photos.clutter(rng, img))
    if extra_dir:
        for p in sorted(glob.glob(os.path.join(extra_dir, "**", "*"), recursive=True)):
            img = cv2.imread(p, cv2.IMREAD_COLOR) if os.path.isfile(p) else None
            if img is not None:
                imgs.append(img)
    paths = [tool.save(img) for img in imgs]
    recs = tool.run("detect", paths)
    counts = [len(recs[p]["vehicles"]) for p in paths]
    top = max((v["score"] for p in paths for v in recs[p]["vehicles"]), default=0.0)
    return dict(n=len(paths), images_with_vehicles=sum(c > 0 for c in counts), false_vehicles=sum(counts),
                top_score=top)


def held_scenes(rng, n=24):
    """Held-out scenes composed as the bundled ones (frame sizes and vehicle counts of
    make_scenes.scene_frame), half on held-out photographs."""
    out = []
    while len(out) < n:
        W, H, count = scene_frame(len(out))
        group = [random_identity(rng) for _ in range(count)]
        drawn = place(rng, W, H, group, photo=len(out) % 2 == 1)
        if drawn is not None:
            out.append(drawn + (len(out) % 2 == 1,))
    return out


PERTURB = {
    "clean": lambda img, rng: img,
    "blur 1.5": lambda img, rng: cv2.GaussianBlur(img, (0, 0), 1.5),
    "half brightness": lambda img, rng: (img.astype(np.float32) * 0.5).astype(np.uint8),
    "noise 10": lambda img, rng: np.clip(img + rng.normal(0, 10, img.shape), 0, 255).astype(np.uint8),
    "jpeg 30": lambda img, rng: augment.jpeg(img, rng, 30, 30),
    "rotated 5": None,  # rotates the truth too
}


def rotate(img, anns, deg=5.0):
    H, W = img.shape[:2]
    m = cv2.getRotationMatrix2D((W / 2, H / 2), deg, 1.0)
    out = cv2.warpAffine(img, m, (W, H), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REFLECT)
    m3 = np.vstack([m, [0, 0, 1]])
    rot = []
    for a in anns:
        b = augment.warp_boxes([(0,) + tuple(a["box"]), (0,) + tuple(a["plate"])], m3)
        rot.append(dict(a, box=b[0][1:], plate=b[1][1:]))
    return out, rot


BUNDLED = {"clean": PERTURB["clean"], "blur 1.5": PERTURB["blur 1.5"], "jpeg 30": PERTURB["jpeg 30"]}


def bundled_rows(tool, rng):
    """The bundled scenes (data/demo, truth.tsv), as they are, blurred and compressed:
    exact plates and the texts of the others."""
    demo = os.path.join(REPO, "data", "demo")
    scenes = {}
    with open(os.path.join(demo, "truth.tsv")) as f:
        head = f.readline().rstrip("\n").split("\t")
        for line in f:
            r = dict(zip(head, line.rstrip("\n").split("\t")))
            box = [int(r[k]) for k in ("px1", "py1", "px2", "py2")]
            scenes.setdefault(r["scene"], []).append(((box[0] + box[2]) / 2, (box[1] + box[3]) / 2,
                                                      r["plate_text"]))
    res = {}
    for name, f in BUNDLED.items():
        paths, truths = [], []
        for scene, plates_ in sorted(scenes.items()):
            img = cv2.imread(os.path.join(demo, scene), cv2.IMREAD_COLOR)
            if img is None:
                raise SystemExit(f"cannot read {os.path.join(demo, scene)}")
            paths.append(tool.save(f(img, rng)))
            truths.append(plates_)
        recs = tool.run("analyze", paths)
        exact, misread = 0, []
        for p, plates_ in zip(paths, truths):
            reads = [q for d in recs[p]["vehicles"] for q in d["plates"]]
            for cx, cy, text in plates_:
                hit = plate_read(reads, cx, cy)
                exact += hit is not None and hit["text"] == text
                if hit is None or hit["text"] != text:
                    misread.append(f"{text} as {hit['text'] if hit else 'not found'}")
        n = sum(len(t) for t in truths)
        res[name] = dict(n=n, exact=exact, misreads=misread)
    return res


def mirrored(tool, scenes):
    """The scenes flipped left to right: every plate read there is a misread, and none
    should be reported valid."""
    paths = [tool.save(cv2.flip(img, 1), ".png") for img, _, _ in scenes]
    recs = tool.run("analyze", paths)
    reads = [q for p in paths for d in recs[p]["vehicles"] for q in d["plates"]]
    return dict(n=len(reads), valid=sum(q["valid"] for q in reads),
                valid_texts=[q["text"] for q in reads if q["valid"]])


def scene_rows(tool, rng):
    scenes = held_scenes(rng)
    res = {"mirrored": mirrored(tool, scenes)}
    for name, f in PERTURB.items():
        imgs, truths, on_photo = [], [], []
        for img, anns, ph in scenes:
            if f is None:
                img2, anns2 = rotate(img, anns)
            else:
                img2, anns2 = f(img, rng), anns
            imgs.append(img2)
            truths.append(anns2)
            on_photo.append(ph)
        paths = [tool.save(img, ".png") for img in imgs]
        recs = tool.run("analyze", paths)
        t = dict(vehicles=0, found=0, label=0, plate_found=0, plate_exact=0, exact_valid=0,
                 colour=0, type=0, plate_colour=0)
        tp = dict(vehicles=0, label=0, type=0)
        misreads = {}
        region_by_width = {}  # one-row plates found, by width in 10 px: [region misread, plates]
        by_frame = {}  # frame size: [plates read exactly, plates]
        for p, img, anns, ph in zip(paths, imgs, truths, on_photo):
            frame = by_frame.setdefault(f"{img.shape[1]}x{img.shape[0]}", [0, 0])
            dets = recs[p]["vehicles"]
            all_plates = [q for d in dets for q in d["plates"]]
            for a in anns:
                t["vehicles"] += 1
                box = a["box"]
                m = [d for d in dets if iou(box, (d["x"], d["y"], d["x"] + d["width"], d["y"] + d["height"])) >= 0.5]
                best = max(m, key=lambda d: iou(box, (d["x"], d["y"], d["x"] + d["width"], d["y"] + d["height"])),
                           default=None)
                t["found"] += best is not None
                label = best is not None and best["label"] == ["car", "bus", "truck"][a["det"]]
                t["label"] += label
                t["colour"] += best is not None and best["color"]["label"] == a["color"]
                typ = best is not None and best["type"]["label"] == TYPES[a["type"]]
                t["type"] += typ
                pc = ((a["plate"][0] + a["plate"][2]) / 2, (a["plate"][1] + a["plate"][3]) / 2)
                hit = plate_read(all_plates, *pc)
                t["plate_found"] += hit is not None
                truth = text_of(a["chars"])
                exact = hit is not None and hit["text"] == truth
                t["plate_exact"] += exact
                t["exact_valid"] += exact and hit["valid"]
                frame[0] += exact
                frame[1] += 1
                kind = None
                if not exact:
                    kind = misread_kind(truth, a["chars"], hit and hit["text"])
                    misreads[kind] = misreads.get(kind, 0) + 1
                if hit is not None and not two_rows(a["chars"]):
                    width = int(a["plate"][2] - a["plate"][0])
                    band = region_by_width.setdefault(str(width // 10 * 10), [0, 0])
                    band[0] += kind in ("region character", "region character and more")
                    band[1] += 1
                t["plate_colour"] += hit is not None and hit["color"] == PLATE_COLORS[a["plate_color"]]
                if ph:
                    tp["vehicles"] += 1
                    tp["label"] += label
                    tp["type"] += typ
        n = t.pop("vehicles")
        res[name] = {k: v / n for k, v in t.items()}
        res[name]["n"] = n
        res[name]["misreads"], res[name]["region_by_width"] = in_order(misreads, region_by_width)
        res[name]["plate_exact_by_frame"] = {k: dict(exact=e / m, n=m) for k, (e, m) in sorted(by_frame.items())}
        if name == "clean":
            res["on photographs"] = dict(n=tp["vehicles"], label=tp["label"] / tp["vehicles"],
                                         type=tp["type"] / tp["vehicles"])
    return res


def relit(img, rng):
    """Light of kinds the training does not draw: a tone curve, a colour temperature, a
    vignette and a shadow cast by a straight edge (uint8 BGR, new array)."""
    H, W = img.shape[:2]
    f = img.astype(np.float32) / 255.0
    k = rng.uniform(-0.35, 0.35)  # S-shaped (k > 0) or flattened tones
    f = np.clip(f + k * f * (1 - f) * (2 * f - 1) * -2, 0, 1)
    warm = rng.uniform(-1, 1)  # warm (evening sun) or cool (shade, overcast)
    f = f * np.array([1 - 0.08 * warm, 1.0, 1 + 0.08 * warm], np.float32)
    yy, xx = np.mgrid[0:H, 0:W].astype(np.float32)
    r2 = ((xx - W / 2) / (W / 2)) ** 2 + ((yy - H / 2) / (H / 2)) ** 2
    f = f * (1 - rng.uniform(0, 0.35) * np.clip(r2 / 2, 0, 1))[..., None]
    if rng.random() < 0.5:
        a = rng.uniform(0, np.pi)
        d = (xx - W * rng.uniform(0.2, 0.8)) * np.cos(a) + (yy - H * rng.uniform(0.2, 0.8)) * np.sin(a)
        f = f * (1 - rng.uniform(0.25, 0.5) * (d > 0))[..., None]
    return np.clip(f * rng.uniform(0.8, 1.2) * 255.0, 0, 255).astype(np.uint8)


def colour_crops(tool, rng, per_class=100):
    """Vehicle crops on held-out photographs, every other one relit; accuracy overall,
    per class, on the relit half, and what each class is taken for."""
    items = []
    for c in COLORS:
        for k in range(per_class):
            ident = random_identity(rng, kind=KIND_NAMES[rng.integers(len(KIND_NAMES))], color=c)
            crop = vehicle_crop(rng, ident, small=rng.random() < 0.5, margin=0.2, flat_p=0.4)
            items.append((relit(crop, rng) if k % 2 else crop, c, k % 2 == 1))
    paths = [tool.save(img) for img, _, _ in items]
    recs = tool.run("color", paths)
    per = {c: 0 for c in COLORS}
    confused = {}
    lit = lit_ok = 0
    for p, (_, c, relit_) in zip(paths, items):
        label = recs[p]["color"]["label"]
        per[c] += label == c
        lit += relit_
        lit_ok += relit_ and label == c
        if label != c:
            confused[f"{c} as {label}"] = confused.get(f"{c} as {label}", 0) + 1
    return dict(n=len(items), accuracy=sum(per.values()) / len(items),
                per_class={c: v / per_class for c, v in per.items()}, relit=lit_ok / lit,
                confusions=dict(sorted(confused.items(), key=lambda kv: -kv[1])))


# The figures --draws summarises: (name, unit, value of one draw's results).
MAIN_FIGURES = [
    ("no-vehicle images with a vehicle", "", lambda r: r["no_vehicle"]["images_with_vehicles"]),
    ("held-out-font plates found", "%", lambda r: r["plates"]["fonts"]["found"]),
    ("held-out-font plates exact", "%", lambda r: r["plates"]["fonts"]["exact"]),
    ("lowest width found, 60-400 px", "%", lambda r: min(v for w, v in r["plates"]["widths"].items() if w >= 60)),
    ("plate crop as the whole image, exact", "%", lambda r: r["plates"]["whole"]["exact"]),
    ("two-row plates exact", "%", lambda r: r["plates"]["two_row"]["exact"]),
    ("clean scenes, vehicles with their label", "%", lambda r: r["scenes"]["clean"]["label"]),
    ("clean scenes, exact plates", "%", lambda r: r["scenes"]["clean"]["plate_exact"]),
    ("blur 1.5, exact plates", "%", lambda r: r["scenes"]["blur 1.5"]["plate_exact"]),
    ("blur 1.5, exact plates in the 1280 x 720 scenes", "%",
     lambda r: r["scenes"]["blur 1.5"]["plate_exact_by_frame"]["1280x720"]["exact"]),
    ("half brightness, vehicle colour", "%", lambda r: r["scenes"]["half brightness"]["colour"]),
    ("noise 10, vehicles with their label", "%", lambda r: r["scenes"]["noise 10"]["label"]),
    ("jpeg 30, exact plates", "%", lambda r: r["scenes"]["jpeg 30"]["plate_exact"]),
    ("rotated 5, plates found", "%", lambda r: r["scenes"]["rotated 5"]["plate_found"]),
    ("bundled scenes, exact plates", "", lambda r: r["bundled"]["clean"]["exact"]),
    ("bundled scenes blurred 1.5, exact plates", "", lambda r: r["bundled"]["blur 1.5"]["exact"]),
    ("bundled scenes jpeg 30, exact plates", "", lambda r: r["bundled"]["jpeg 30"]["exact"]),
    ("colour crops", "%", lambda r: r["colour_crops"]["accuracy"]),
    ("colour crops, relit", "%", lambda r: r["colour_crops"]["relit"]),
    ("colour crops, lowest class", "%", lambda r: min(r["colour_crops"]["per_class"].values())),
    ("mirrored scenes, reads reported valid", "", lambda r: r["scenes"]["mirrored"]["valid"]),
    ("one-row reads that --one-row reads otherwise", "",
     lambda r: sum(r["plates"][k]["one_row_reads"]["changed"] for k in ("fonts", "whole"))),
    ("on photographs, type", "%", lambda r: r["scenes"]["on photographs"]["type"]),
    ("on photographs, detector label", "%", lambda r: r["scenes"]["on photographs"]["label"]),
]


def evaluate(args, seed):
    with tempfile.TemporaryDirectory(prefix="quarrow-heldout-") as tmp:
        tool = Tool(args, tmp)
        res = dict(engine_dir=args.engine_dir, tool_options=args.option, seed=seed)
        res["no_vehicle"] = negatives(tool, np.random.default_rng(seed + 1), args.photos)
        res["plates"] = plate_rows(tool, np.random.default_rng(seed + 2))
        res["scenes"] = scene_rows(tool, np.random.default_rng(seed + 3))
        res["colour_crops"] = colour_crops(tool, np.random.default_rng(seed + 4))
        res["bundled"] = bundled_rows(tool, np.random.default_rng(seed + 5))
    return res


def summarise(draws):
    """Mean, lowest and highest of each main figure over the draws; printed and returned."""
    out = {}
    print(f"over {len(draws)} draws (seeds {', '.join(str(r['seed']) for r in draws)}): mean (lowest-highest)")
    for name, unit, value in MAIN_FIGURES:
        vals = [value(r) * (100 if unit else 1) for r in draws]
        out[name] = dict(mean=sum(vals) / len(vals), lowest=min(vals), highest=max(vals))
        print(f"  {name}: {out[name]['mean']:.1f}{' %' if unit else ''} ({min(vals):.1f}-{max(vals):.1f})")
    for scene in ("clean", "blur 1.5"):
        misreads, bands = {}, {}
        for r in draws:
            for k, v in r["scenes"][scene]["misreads"].items():
                misreads[k] = misreads.get(k, 0) + v
            for w, (wrong, n) in r["scenes"][scene]["region_by_width"].items():
                b = bands.setdefault(w, [0, 0])
                b[0] += wrong
                b[1] += n
        misreads, bands = in_order(misreads, bands)
        out[f"{scene}, misreads"] = dict(kinds=misreads, region_by_width=bands)
        print_misreads(f"  {scene}", misreads, bands)
    return out


def print_misreads(name, misreads, bands):
    print(f"{name}, plates not read exactly: " + (", ".join(f"{k} {v}" for k, v in misreads.items()) or "none"))
    print(f"{name}, region character misread on one-row plates found, by width: " +
          ", ".join(f"{w}-{int(w) + 9} px {wrong} of {n}" for w, (wrong, n) in bands.items()))


def main():
    args = parse()
    plates.FONT_SET = "heldout"
    photos.ACTIVE = photos.HELDOUT_SOURCES
    if args.draws > 1:
        draws = [evaluate(args, args.seed + 10 * k) for k in range(args.draws)]
        print("tool options: " + (" ".join(args.option) or "none (the command's defaults)"))
        summary = summarise(draws)
        if args.json:
            with open(args.json, "w") as f:
                json.dump(dict(engine_dir=args.engine_dir, tool_options=args.option, draws=draws,
                               summary=summary), f, indent=2)
        return 0
    res = evaluate(args, args.seed)
    nv, pl, sc = res["no_vehicle"], res["plates"], res["scenes"]
    pct = lambda v: f"{100 * v:.1f} %"
    print("tool options: " + (" ".join(args.option) or "none (the command's defaults)"))
    print(f"no-vehicle images: {nv['images_with_vehicles']} of {nv['n']} with a vehicle >= 0.4, "
          f"{nv['false_vehicles']} false vehicles, top score {nv['top_score']:.2f}")
    print(f"held-out-font plates 80-200 px: found {pct(pl['fonts']['found'])}, exact {pct(pl['fonts']['exact'])}")
    print("width sweep found: " + ", ".join(f"{w} px {pct(v)}" for w, v in pl["widths"].items()))
    print(f"  lowest from 60 to 400 px: {pct(min(v for w, v in pl['widths'].items() if w >= 60))}")
    print(f"plate crop as the whole image: found {pct(pl['whole']['found'])}, exact {pct(pl['whole']['exact'])}")
    print(f"two-row plates: found {pct(pl['two_row']['found'])}, exact {pct(pl['two_row']['exact'])}")
    changed = [pl[k]["one_row_reads"] for k in ("fonts", "whole")]
    print(f"one-row reads that --one-row reads otherwise: {sum(c['changed'] for c in changed)} of "
          f"{sum(c['n'] for c in changed)}")
    mi = sc["mirrored"]
    print(f"mirrored scenes: {mi['valid']} of {mi['n']} reads reported valid"
          + (f" ({', '.join(mi['valid_texts'])})" if mi["valid_texts"] else ""))
    for k, v in sc.items():
        if k == "mirrored":
            continue
        print(f"scenes {k}: " + ", ".join(f"{m} {pct(x) if m != 'n' else x}" for m, x in v.items()
                                          if not isinstance(x, dict)))
        if "misreads" in v:
            print(f"scenes {k}, exact plates by frame: " + ", ".join(
                f"{f} {pct(e['exact'])} of {e['n']}" for f, e in v["plate_exact_by_frame"].items()))
            print_misreads(f"scenes {k}", v["misreads"], v["region_by_width"])
    for k, v in res["bundled"].items():
        print(f"bundled scenes {k}: {v['exact']} of {v['n']} plates exact"
              + (f" (misread: {', '.join(v['misreads'])})" if v["misreads"] else ""))
    cc = res["colour_crops"]
    print(f"colour crops: {pct(cc['accuracy'])} (" + ", ".join(f"{c} {pct(v)}" for c, v in cc["per_class"].items()) + ")")
    print(f"colour crops relit: {pct(cc['relit'])}; taken for another colour: " +
          (", ".join(f"{k} {v}" for k, v in cc["confusions"].items()) or "none"))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(res, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
