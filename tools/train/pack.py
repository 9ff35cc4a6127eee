"""Packs every exported network into a CPU engine in data/demo with quarrow-engine,
whose trial run refuses a declared shape that the network contradicts.

usage: pack.py path/to/quarrow-engine"""

import json
import os
import subprocess
import sys

from common import REPO, out_dir
from make_manifest import MODELS


def main(tool):
    demo = os.path.join(REPO, "data", "demo")
    os.makedirs(demo, exist_ok=True)
    for m in MODELS:
        path = os.path.join(out_dir(), m + ".json")
        if not os.path.exists(path) and os.environ.get("QUARROW_TRAIN_KEEP"):
            print(f"{m}: not trained, data/demo keeps its engine (QUARROW_TRAIN_KEEP)")
            continue
        with open(path) as f:
            rec = json.load(f)
        dims = lambda d: "x".join(map(str, d))
        cmd = [tool, "pack", "--onnx", os.path.join(out_dir(), m + ".onnx"),
               "--input", "input:" + dims(rec["input"])]
        for name, d in rec["outputs"].items():
            cmd += ["--output", f"{name}:{dims(d)}"]
        cmd += ["-o", os.path.join(demo, rec["engine"])]
        print(" ".join(cmd[1:]))
        subprocess.run(cmd, check=True)


if __name__ == "__main__":
    main(sys.argv[1])
