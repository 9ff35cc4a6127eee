"""Gathers the per-model training records into data/demo/manifest.json, with the size
and SHA-256 of every packed engine."""

import hashlib
import json
import os

from common import REPO, out_dir

# The file names the quarrow command looks for in an engine directory.
MODELS = ["vehicle", "scan", "plate", "char", "color", "type", "feature"]


def main():
    demo = os.path.join(REPO, "data", "demo")
    engines = {}
    for m in MODELS:
        with open(os.path.join(out_dir(), m + ".json")) as f:
            rec = json.load(f)
        path = os.path.join(demo, rec["engine"])
        with open(path, "rb") as f:
            data = f.read()
        rec["bytes"] = len(data)
        rec["sha256"] = hashlib.sha256(data).hexdigest()
        engines[m] = rec
    manifest = dict(
        about="Demonstration models trained from synthetic images by tools/train/train_all.sh. "
              "They show the whole chain with real networks; they fit the synthetic renderer "
              "and are not models for real footage.",
        engines=engines)
    with open(os.path.join(demo, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=2, ensure_ascii=False)
        f.write("\n")
    print("wrote", os.path.join(demo, "manifest.json"))


if __name__ == "__main__":
    main()
