"""Gathers the per-model training records into data/demo/manifest.json, with the size
and SHA-256 of every packed engine, the data sources with their licences, the held-out
figures of evaluate_heldout.py when it has run, the training time that
estimate_time.py measured when its --json files (time_estimate*.json) are there, and the
wall time of the train_all.sh run that trained the engines (train_all_time.json)."""

import glob
import hashlib
import json
import os
import statistics

import photos
import plates
from common import REPO, out_dir

# The file names the quarrow command looks for in an engine directory.
MODELS = ["vehicle", "scan", "plate", "char", "color", "type", "feature", "region"]
# the trainings estimate_time.py measures (the region classifier's is not among them)
ESTIMATED = MODELS[:7]


def main():
    demo = os.path.join(REPO, "data", "demo")
    with open(os.path.join(demo, "manifest.json")) as f:
        old = json.load(f)
    before = old.get("engines", {})
    engines = {}
    for m in MODELS:
        path = os.path.join(out_dir(), m + ".json")
        if not os.path.exists(path) and os.environ.get("QUARROW_TRAIN_KEEP") and m in before:
            # an engine kept from an earlier training keeps its record
            engines[m] = dict(before[m], kept_from_earlier_training=True)
            continue
        with open(path) as f:
            rec = json.load(f)
        path = os.path.join(demo, rec["engine"])
        with open(path, "rb") as f:
            data = f.read()
        rec["bytes"] = len(data)
        rec["sha256"] = hashlib.sha256(data).hexdigest()
        engines[m] = rec
    sources = dict(
        training_photographs=[dict(package=p, files=g, licence=l, count=len(photos.files([(p, g, l)])))
                              for p, g, l in photos.TRAIN_SOURCES],
        heldout_photographs=[dict(package=p, file=g, licence=l) for p, g, l in photos.HELDOUT_SOURCES],
        training_fonts=[f"{os.path.basename(p)}:{i}" for p, i in plates.LATIN_TRAIN + plates.CJK_TRAIN],
        character_model_extra_fonts=[f"{os.path.basename(p)}:{i}" for p, i in plates.CJK_CHARS
                                     if (p, i) not in plates.CJK_TRAIN],
        heldout_fonts=[f"{os.path.basename(p)}:{i}" for p, i in plates.LATIN_HELDOUT + plates.CJK_HELDOUT]
        + ["OpenCV Hershey stroke fonts (C++ test only)"],
        font_packages="fonts-dejavu-core, fonts-dejavu-extra, fonts-freefont-ttf, fonts-urw-base35, "
                      "fonts-noto-cjk, fonts-wqy-zenhei, fonts-arphic-ukai (training); fonts-noto-cjk-extra, "
                      "fonts-arphic-gbsn00lp, fonts-arphic-gkai00mp (character model only); fonts-liberation, "
                      "fonts-wqy-microhei, fonts-arphic-uming (held out)",
        font_licences={
            "fonts-dejavu-core, fonts-dejavu-extra": "Bitstream Vera licence (DejaVu changes public domain)",
            "fonts-freefont-ttf": "GPL-3+ with the font exception",
            "fonts-urw-base35": "AGPL-3 with the font exception",
            "fonts-noto-cjk, fonts-noto-cjk-extra": "SIL Open Font Licence 1.1",
            "fonts-wqy-zenhei": "GPL-2 with the font embedding exception",
            "fonts-wqy-microhei": "Apache-2.0 or GPL-3+ with the font exception",
            "fonts-arphic-ukai, fonts-arphic-uming, fonts-arphic-gbsn00lp, fonts-arphic-gkai00mp":
                "Arphic Public Licence",
            "fonts-liberation": "GPL-2 with the font exceptions of Red Hat's licence"},
        not_used="the sample images of Debian's opencv-doc and darknet packages are used nowhere "
                 "(training, tuning or evaluation)")
    manifest = dict(
        about="Demonstration models trained by tools/train/train_all.sh from synthetic vehicles and "
              "plates drawn over photographs, textures and drawn streets. They show the whole chain "
              "with real networks; they are not models for real footage.",
        sources=sources, engines=engines)
    held = os.path.join(out_dir(), "heldout.json")
    if os.path.exists(held):
        with open(held) as f:
            rec = json.load(f)
        rec.pop("engine_dir", None)
        manifest["heldout"] = dict(command="/usr/bin/python3 tools/train/evaluate_heldout.py",
                                   seed=rec.pop("seed", 9901), figures=rec)
    runs = []
    for path in sorted(glob.glob(os.path.join(out_dir(), "time_estimate*.json"))):
        with open(path) as f:
            run = json.load(f)
        # whole estimates only, with the convolutions the trainings would use here
        if len(run["models"]) == len(ESTIMATED) and run.get("bf16", "auto") == "auto":
            runs.append(run)
    if runs:
        hours = lambda s: round(s / 3600, 2)
        manifest["training_time"] = dict(
            command="QUARROW_TRAIN_WORKERS=2 taskset -c 0,1 /usr/bin/python3 tools/train/estimate_time.py",
            cores=sorted({r["cores"] for r in runs}),
            cpus=sorted({r.get("cpu", "not recorded") for r in runs}),
            runs_hours=[hours(r["seconds"]) for r in runs],
            median_hours=hours(statistics.median(r["seconds"] for r in runs)),
            median_drawing_hours=hours(statistics.median(sum(m["draw_seconds"] for m in r["models"].values())
                                                         for r in runs)),
            median_hours_per_model={m: hours(statistics.median(r["models"][m]["seconds"] for r in runs))
                                    for m in runs[0]["models"]},
            note="one training after another; three jobs on the same two cores can only fill the "
                 "core that idles while the colour and type sets are drawn in one process")
        if all("three_jobs_seconds" in r for r in runs):
            # train_all.sh's order with three jobs, each on as many cores of this speed
            manifest["training_time"]["median_three_jobs_hours"] = hours(
                statistics.median(r["three_jobs_seconds"] for r in runs))
            manifest["training_time"]["note"] += (
                "; median_three_jobs_hours: train_all.sh with three jobs side by side, each on "
                "as many cores of this speed")
    elif "training_time" in old:
        manifest["training_time"] = old["training_time"]
    run = os.path.join(out_dir(), "train_all_time.json")
    if os.path.exists(run):
        with open(run) as f:
            rec = json.load(f)
        manifest["training_run"] = dict(
            command=f"QUARROW_TRAIN_JOBS={rec['jobs']} QUARROW_TRAIN_THREADS={rec['threads']} "
                    f"QUARROW_TRAIN_WORKERS={rec['workers']} bash tools/train/train_all.sh",
            **rec, note="wall time of this run on its cores: seconds of the seven trainings, and "
                        "of everything before this manifest (packing, scenes, evaluations)")
    elif "training_run" in old:
        manifest["training_run"] = old["training_run"]
    with open(os.path.join(demo, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=2, ensure_ascii=False)
        f.write("\n")
    print("wrote", os.path.join(demo, "manifest.json"))


if __name__ == "__main__":
    main()
