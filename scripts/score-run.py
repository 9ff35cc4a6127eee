#!/usr/bin/env python3
"""Scores the JSON Lines of a `quarrow analyze` (or `detect`, `plates`, `track`) run
against a ground-truth table such as data/demo/truth.tsv.

    scripts/score-run.py [--truth data/demo/truth.tsv] RUN.jsonl [RUN2.jsonl ...]

Each true vehicle is matched to the found vehicle of the same image that overlaps it
most (intersection over union at least --iou, 0.5), each found vehicle to one true one at
most. A plate counts as read exactly when the vehicle's best-scoring plate has the true
text; a `plates` run (plates without vehicles) is scored by the plate box instead.
Standard library only, so any Python 3 runs it. The last line is the plate figure.
"""
import argparse
import csv
import json
import os
import sys


def iou(a, b):
    ax2, ay2 = a[0] + a[2], a[1] + a[3]
    bx2, by2 = b[0] + b[2], b[1] + b[3]
    w = min(ax2, bx2) - max(a[0], b[0])
    h = min(ay2, by2) - max(a[1], b[1])
    if w <= 0 or h <= 0:
        return 0.0
    inter = w * h
    return inter / (a[2] * a[3] + b[2] * b[3] - inter)


def box(d):
    return (float(d["x"]), float(d["y"]), float(d["width"]), float(d["height"]))


def read_truth(path):
    truth = {}
    with open(path, newline="", encoding="utf-8") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            x1, y1, x2, y2 = (float(row[k]) for k in ("x1", "y1", "x2", "y2"))
            px1, py1, px2, py2 = (float(row[k]) for k in ("px1", "py1", "px2", "py2"))
            truth.setdefault(row["scene"], []).append({
                "box": (x1, y1, x2 - x1, y2 - y1),
                "plateBox": (px1, py1, px2 - px1, py2 - py1),
                "label": row["detector"], "type": row["type"], "color": row["color"],
                "plateColor": row["plate_color"], "plate": row["plate_text"],
            })
    return truth


def read_records(paths):
    """The frame records by image name (the last record wins for a name seen twice)."""
    records = {}
    for path in paths:
        stream = sys.stdin if path == "-" else open(path, encoding="utf-8")
        with stream:
            for number, line in enumerate(stream, 1):
                line = line.strip()
                if not line:
                    continue
                try:
                    record = json.loads(line)
                except ValueError as e:
                    sys.exit(f"score-run: {path}:{number}: not a JSON record ({e})")
                if not isinstance(record, dict) or "source" not in record:
                    sys.exit(f"score-run: {path}:{number}: a record without \"source\"")
                if "vehicles" in record or "plates" in record:
                    records[os.path.basename(str(record["source"]))] = record
    return records


def best_plate(plates):
    plates = [p for p in plates or [] if isinstance(p, dict)]
    return max(plates, key=lambda p: p.get("score") or 0.0) if plates else None


def label_of(field):
    return field.get("label") if isinstance(field, dict) else None


def score(truth, records, min_iou):
    counts = dict.fromkeys(["images", "vehicles", "found", "label", "color", "type",
                            "plates", "plateFound", "exact", "plateColor", "false"], 0)
    misreads = []
    for scene in sorted(truth):
        if scene not in records:
            continue
        record = records[scene]
        found = [v for v in record.get("vehicles") or [] if isinstance(v, dict)]
        loose = [p for p in record.get("plates") or [] if isinstance(p, dict)]
        taken = set()
        for t in truth[scene]:
            counts["vehicles"] += 1
            counts["plates"] += 1 if t["plate"] else 0
            scored = sorted(((iou(t["box"], box(v)), i) for i, v in enumerate(found)
                             if i not in taken), reverse=True)
            vehicle = None
            if scored and scored[0][0] >= min_iou:
                taken.add(scored[0][1])
                vehicle = found[scored[0][1]]
                counts["found"] += 1
                counts["label"] += vehicle.get("label") == t["label"]
                counts["color"] += label_of(vehicle.get("color")) == t["color"]
                counts["type"] += label_of(vehicle.get("type")) == t["type"]
            if not t["plate"]:
                continue
            if vehicle is not None:
                plate = best_plate(vehicle.get("plates"))
            else:  # a plates run: the plate whose detected box lies on the true plate
                near = [p for p in loose
                        if iou(t["plateBox"], box(p.get("box") or p)) >= min_iou]
                plate = best_plate(near)
            if plate is None:
                misreads.append(f"{scene}: {t['plate']} not read")
                continue
            counts["plateFound"] += 1
            counts["plateColor"] += plate.get("color") == t["plateColor"]
            if plate.get("text") == t["plate"]:
                counts["exact"] += 1
            else:
                misreads.append(f"{scene}: {t['plate']} read as {plate.get('text') or '-'}")
        counts["false"] += len(found) - len(taken)
    for scene, record in records.items():
        if scene not in truth and scene.endswith((".jpg", ".png")):
            counts["false"] += len(record.get("vehicles") or [])
    counts["images"] = len(records)
    return counts, misreads


def share(n, total):
    return f"{n} of {total} ({100.0 * n / total:.1f} %)" if total else f"{n} of 0"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("runs", nargs="+", metavar="RUN.jsonl", help="JSON Lines, - for stdin")
    parser.add_argument("--truth", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "data", "demo", "truth.tsv"))
    parser.add_argument("--iou", type=float, default=0.5, help="overlap for a match (0.5)")
    parser.add_argument("--misreads", action="store_true", help="list the plates not read")
    args = parser.parse_args()
    try:
        truth = read_truth(args.truth)
        records = read_records(args.runs)
    except OSError as e:
        sys.exit(f"score-run: {e.filename}: {e.strerror}")
    except (KeyError, ValueError) as e:
        sys.exit(f"score-run: {args.truth}: not a truth table ({e})")
    c, misreads = score(truth, records, args.iou)
    if not any(scene in truth for scene in records):
        sys.exit("score-run: no record names an image of " + args.truth)
    print(f"scored {c['images']} images against {os.path.relpath(args.truth)}:")
    if c["found"] or any(r.get("vehicles") is not None for r in records.values()):
        print(f"  vehicles found     {share(c['found'], c['vehicles'])}, "
              f"{c['false']} false; label {c['label']}, colour {c['color']}, "
              f"type {c['type']}")
    if args.misreads:
        for line in misreads:
            print("  " + line)
    print(f"  plates found       {share(c['plateFound'], c['plates'])}, "
          f"plate colour {c['plateColor']}")
    print(f"  plates read exactly {share(c['exact'], c['plates'])}")


if __name__ == "__main__":
    main()
