"""Shared fixtures: the demo engines and scenes, and the command-line tool to compare with.

CTest sets QUARROW_SOURCE_DIR, QUARROW_CLI (the quarrow binary), QUARROW_ENGINE_TOOL (the
quarrow-engine binary) and PYTHONPATH (the build tree's python folder)."""

import json
import os
import pathlib
import re
import subprocess

import cv2
import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("QUARROW_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))
DEMO = SOURCE_DIR / "data" / "demo"
SCENES = sorted(str(p) for p in DEMO.glob("scene_*.jpg"))


@pytest.fixture(scope="session")
def demo():
    if not (DEMO / "vehicle.engine").is_file():
        pytest.fail(f"no demo engines in {DEMO}")
    return DEMO


@pytest.fixture(scope="session")
def scenes(demo):
    assert len(SCENES) >= 4
    return SCENES


@pytest.fixture(scope="session")
def images(scenes):
    loaded = [cv2.imread(p) for p in scenes]
    assert all(i is not None for i in loaded)
    return loaded


def cli_path():
    path = os.environ.get("QUARROW_CLI")
    if not path or not os.access(path, os.X_OK):
        pytest.fail("QUARROW_CLI does not name the quarrow binary")
    return path


def engine_tool():
    """The quarrow-engine binary, for tests that write engines of their own."""
    path = os.environ.get("QUARROW_ENGINE_TOOL")
    if not path or not os.access(path, os.X_OK):
        pytest.fail("QUARROW_ENGINE_TOOL does not name the quarrow-engine binary")
    return path


def run_cli(*args):
    """The JSON lines the tool prints for args, as text, without the tool's per-record
    timing ("timeMs"), which differs from run to run."""
    proc = subprocess.run([cli_path(), *map(str, args), "--no-progress"], capture_output=True,
                          text=True, encoding="utf-8", check=False)
    assert proc.returncode == 0, proc.stderr
    return [untimed_line(line) for line in proc.stdout.splitlines()]


def untimed(record):
    """A record without its "timeMs" (the chain's time, different in every run)."""
    return {k: v for k, v in record.items() if k != "timeMs"}


def untimed_line(line):
    return re.sub(r',"timeMs":[-+.0-9eE]+', "", line)


def same_text(line, key, result):
    """The tool's line with its key's value replaced by result, as quarrow.dumps writes it:
    equal to the line when result is what the tool found."""
    import quarrow

    record = json.loads(line)
    record[key] = result
    return quarrow.dumps(record)
