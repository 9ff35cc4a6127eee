"""Estimates how long the seven trainings of train_all.sh take on the cores this process
may use, without running them: each training script runs with its own drawing code, model
and loss, but draws about --draw samples of each set (in two calls, to tell the fixed cost
of a call from the cost of a sample) and its training loop takes --steps timed steps after
a few untimed ones; the times are then scaled to the real set sizes and step counts.

    taskset -c 0,1 /usr/bin/python3 estimate_time.py            # a two-core machine
    taskset -c 0,1 /usr/bin/python3 estimate_time.py --json ../../build/train/time_estimate_1.json

make_manifest.py records every time_estimate*.json of the training output directory.

Threads and drawing processes follow QUARROW_TRAIN_THREADS and QUARROW_TRAIN_WORKERS as in
a real run (set them to the core count). The figure leaves out what happens once training
ends (export, the OpenCV check, the held-out figures): well under a minute per model."""

import argparse
import json
import os
import subprocess
import sys
import time

import torch

import common

TRAININGS = [("char", "train_chars", None), ("plate", "train_scene_detectors", "plate"),
             ("vehicle", "train_scene_detectors", "vehicle"),
             ("scanner", "train_scene_detectors", "scanner"),
             ("color", "train_classifiers", "color"), ("type", "train_classifiers", "type"),
             ("feature", "train_features", None)]
WARM = 12  # untimed steps first; the training loop's schedule needs at least 11


class _Done(Exception):
    pass


def probe(module, task, draw, steps, bf16="auto"):
    """Runs one training script up to the end of its timed steps; returns its record."""
    import importlib
    if bf16 != "auto":  # the route of bf16_autocast's convolutions, whatever this CPU has
        common._NATIVE_BF16 = bf16 == "kernel"
    mod = importlib.import_module(module)
    rec = dict(draws=[], step_seconds=None, steps=None)
    t_start = time.time()

    def timed(n, small, draw_some, processes):
        """Draws twice, a little and then small samples, and records the cost per sample
        and the fixed cost: of every call when it starts processes, else of the first
        call only (loading what a first sample needs). Returns the second draw."""
        little = max(1, small // 4)
        t = time.time()
        draw_some(little)
        t1 = time.time() - t
        t = time.time()
        out = draw_some(small)
        t2 = time.time() - t
        per = max(0.0, (t2 - t1) / (small - little)) if processes and small > little else t2 / small
        rec["draws"].append(dict(n=n, drawn=small, seconds=t1 + t2,
                                 estimate=max(0.0, t1 - per * little) + per * n))
        return out

    if hasattr(mod, "generate"):  # the character and scene trainings draw in processes
        real_generate = mod.generate

        def generate(fn, n, seed, chunk=50, first=0):
            return timed(n, min(n, max(draw, 2 * chunk)), lambda m: real_generate(fn, m, seed, chunk),
                         True)
        mod.generate = generate
    if module == "train_classifiers":  # draws one sample at a time in the process
        cfg = mod.TASKS[task]
        full = cfg["train_n"] + mod.TEST_N
        cfg["train_n"], mod.TEST_N = min(cfg["train_n"], draw), min(mod.TEST_N, draw)
        real_sample = mod.sample
        count = [0, 0.0, None]  # samples, their seconds, the first one's seconds

        def sample(*args):
            t = time.time()
            out = real_sample(*args)
            if count[2] is None:
                count[2] = time.time() - t  # the first one loads what it needs
            else:
                count[0] += 1
                count[1] += time.time() - t
            return out
        mod.sample = sample
    if module == "train_features":
        real_views = mod.views_of_identities

        def views_of_identities(rng, ids, views):
            small = max(2, min(ids, draw // views))
            return timed(ids * views, small * views, lambda m: real_views(rng, max(1, m // views), views),
                         False)
        mod.views_of_identities = views_of_identities

    real_fit = mod.fit

    def fit(model, n_steps, batch, n, seed, loss_of, timer, every, parts=None):
        # the script's own training loop, shortened: a warm-up run, then the timed one
        if parts:  # a set drawn in parts: the first is drawn, and each costs as much
            parts[1](0)
            rec["draws"][-1]["estimate"] *= parts[0]
            rec["draws"][-1]["n"] *= parts[0]
        m = min(n, draw)
        real_fit(model, WARM, batch, m, seed, loss_of, timer, WARM)
        t = time.time()
        real_fit(model, steps, batch, m, seed, loss_of, timer, steps)
        rec["step_seconds"] = (time.time() - t) / steps
        rec["steps"] = n_steps
        raise _Done
    mod.fit = fit
    try:
        mod.main(task) if task else mod.main()
    except _Done:
        pass
    if module == "train_classifiers":
        rec["draws"].append(dict(n=full, drawn=count[0] + 1, seconds=count[1] + count[2],
                                 estimate=count[2] + count[1] / count[0] * (full - 1)))
    drawn_s = sum(d["seconds"] for d in rec["draws"])
    rec["setup_seconds"] = time.time() - t_start - drawn_s - rec["step_seconds"] * (WARM + steps)
    rec["draw_seconds"] = sum(d["estimate"] for d in rec["draws"])
    rec["train_seconds"] = rec["step_seconds"] * rec["steps"]
    rec["seconds"] = max(0.0, rec["setup_seconds"]) + rec["draw_seconds"] + rec["train_seconds"]
    return rec


def side_by_side(seconds, jobs):
    """The wall time of trainings of these durations when train_all.sh runs jobs of them
    at a time, in this order, each starting as soon as a job before it ends."""
    ends = [0.0] * jobs
    for s in seconds:
        k = ends.index(min(ends))
        ends[k] += s
    return max(ends)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--draw", type=int, default=400, help="samples drawn of each set")
    ap.add_argument("--steps", type=int, default=30, help="timed training steps")
    ap.add_argument("--json", help="write the figures here as well")
    ap.add_argument("--only", help="these trainings alone, comma-separated (char,plate,...)")
    ap.add_argument("--bf16", choices=["auto", "kernel", "rounded"], default="auto",
                    help="the character model's bfloat16 convolutions: as bf16_autocast picks for "
                    "this CPU, PyTorch's bfloat16 kernel, or bfloat16-rounded float32 ones")
    ap.add_argument("--one", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.draw < 1 or args.steps < WARM:
        ap.error(f"--draw must be positive and --steps at least {WARM}")
    if args.json:
        args.json = os.path.abspath(args.json)  # before the change of directory
    os.chdir(os.path.dirname(os.path.abspath(__file__)))
    if args.one:
        _, module, task = next(t for t in TRAININGS if t[0] == args.one)
        rec = probe(module, task, args.draw, args.steps, args.bf16)
        print(json.dumps(rec))
        return
    cores = len(os.sched_getaffinity(0))
    out = dict(cores=cores, cpu=common.cpu_name(),
               threads=int(os.environ.get("QUARROW_TRAIN_THREADS", "2")),
               workers=int(os.environ.get("QUARROW_TRAIN_WORKERS", "4")), draw=args.draw,
               timed_steps=args.steps, models={})
    names = [t[0] for t in TRAININGS]
    only = args.only.split(",") if args.only else names
    if any(n not in names for n in only):
        ap.error(f"--only takes some of {','.join(names)}")
    out["bf16"] = args.bf16
    out["bf16_convolutions"] = common.bf16_route()
    for name in only:
        # each probe in its own process, as train_all.sh runs each training
        run = subprocess.run([sys.executable, __file__, "--one", name, "--draw", str(args.draw),
                              "--steps", str(args.steps), "--bf16", args.bf16],
                             capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit(f"{name}: the probe failed:\n{run.stderr[-2000:]}")
        rec = json.loads(run.stdout.strip().splitlines()[-1])
        out["models"][name] = {k: round(v, 3) if isinstance(v, float) else v for k, v in rec.items()}
        print(f"{name:8s} {rec['steps']:6d} steps x {rec['step_seconds']:.3f} s = "
              f"{rec['train_seconds'] / 60:6.1f} min training, {rec['draw_seconds'] / 60:5.1f} min "
              f"drawing", flush=True)
    total = sum(m["seconds"] for m in out["models"].values())
    out["seconds"] = round(total, 1)
    print(f"in all about {total / 3600:.1f} h on {cores} cores, one training after another")
    if len(only) == len(names):
        three = side_by_side([out["models"][n]["seconds"] for n in names], 3)
        out["three_jobs_seconds"] = round(three, 1)
        print(f"with QUARROW_TRAIN_JOBS=3 on three times as many such cores: about {three / 3600:.1f} h")
    if args.json:
        os.makedirs(os.path.dirname(args.json), exist_ok=True)
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
