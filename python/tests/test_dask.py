"""The Dask job on a LocalCluster of two worker processes: the records of the single-process
run, one Analyzer per worker, failures of single files in their records, JSON Lines per
partition."""

import json
import os
import shutil

import pytest

import quarrow
from conftest import untimed, untimed_line

if os.environ.get("QUARROW_UNDER_SANITIZER"):
    pytest.skip("worker processes under a preloaded sanitizer runtime start too slowly for a "
                "test of seconds; the plain build runs this test", allow_module_level=True)
distributed = pytest.importorskip("distributed")
import quarrow.dask as qd  # noqa: E402  (after the skip: needs dask)


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None, host="127.0.0.1")
    with cluster, distributed.Client(cluster) as c:
        yield c


def test_cluster_records_equal_one_process(client, demo, scenes, tmp_path):
    broken = tmp_path / "broken.jpg"
    broken.write_bytes(b"\xff\xd8 not really a jpeg")
    missing = tmp_path / "gone.jpg"
    paths = scenes[:6] + [str(broken)] + scenes[6:] + [str(missing)]

    bag = qd.analyze_files(paths, engine_dir=str(demo), feature=False, npartitions=5)
    assert bag.npartitions == 5
    records = bag.compute()

    analyzer = quarrow.Analyzer(demo, feature=False)
    expected = [r for p in scenes for r in analyzer.analyze_file(p)]
    good = [r for r in records if "error" not in r]
    failed = [r for r in records if "error" in r]
    assert [untimed(r) for r in good] == [untimed(r) for r in expected]
    assert [r["source"] for r in records] == paths
    assert [(r["source"], r["frame"]) for r in failed] == [(str(broken), 0), (str(missing), 0)]
    assert failed[1]["error"].startswith("FileNotFoundError")

    # Both workers did work, each with one Analyzer made once and reused.
    made = client.run(qd.analyzers_created)
    assert sorted(made.values()) == [1, 1]

    out = tmp_path / "jsonl"
    files = qd.write_jsonl(bag, out)
    assert [os.path.basename(f) for f in files] == [f"part-{i:05d}.jsonl" for i in range(5)]
    lines = [line for f in files for line in open(f, encoding="utf-8").read().splitlines()]
    assert [untimed_line(line) for line in lines] == [quarrow.dumps(untimed(r)) for r in records]
    assert not [f for f in os.listdir(out) if f.endswith(".part")]
    assert sorted(client.run(qd.analyzers_created).values()) == [1, 1]


def test_a_bag_of_paths_keeps_its_partitions(client, demo, scenes):
    import dask.bag

    paths = dask.bag.from_sequence(scenes[:4], npartitions=2)
    records = qd.analyze_files(paths, engine_dir=demo, feature=False, classes=["truck"])
    assert records.npartitions == 2
    got = records.compute()
    assert [r["source"] for r in got] == scenes[:4]
    assert {v["label"] for r in got for v in r["vehicles"]} == {"truck"}
    # Other options: another Analyzer in each worker that runs a task of the job.
    assert max(client.run(qd.analyzers_created).values()) == 2
