"""Analysis of image and video files on a dask.distributed cluster.

Each worker process builds one ``quarrow.Analyzer`` per set of options the first time a
task needs it and reuses it for every later task (``get_analyzer``); a failure of one
file becomes a record with an ``error`` field instead of failing its partition::

    from dask.distributed import Client
    import quarrow.dask

    client = Client("tcp://scheduler.example:8786")
    records = quarrow.dask.analyze_files(paths, engine_dir="/srv/engines", npartitions=64)
    quarrow.dask.write_jsonl(records, "/shared/results")   # part-00000.jsonl, ...

The engine directory and the files must be readable under the same paths on every
worker. With a client made, ``compute`` and ``write_jsonl`` run on its cluster.
"""

import os
import threading

import dask
import dask.bag

import quarrow

_lock = threading.Lock()
_analyzers = {}
_created = 0


def _frozen(value):
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    if isinstance(value, (list, tuple)):
        return tuple(_frozen(v) for v in value)
    return value


def _key(options):
    return tuple(sorted((k, _frozen(v)) for k, v in options.items()))


def get_analyzer(**options):
    """This process's Analyzer for these options (keyword arguments of
    ``quarrow.Analyzer``), made on first use and kept for the life of the process.
    Threads of one worker share it; its calls run one at a time."""
    global _created
    key = _key(options)
    with _lock:
        analyzer = _analyzers.get(key)
        if analyzer is None:
            analyzer = quarrow.Analyzer(**options)
            _analyzers[key] = analyzer
            _created += 1
        return analyzer


def analyzers_created():
    """How many Analyzers this process has made (one per set of options)."""
    return _created


def analyze_file(path, every=1, **options):
    """The records of one image or video file, as ``quarrow analyze FILE --every N``
    prints them. A file that cannot be read or analysed ends its records with one
    ``{"source", "frame", "error"}`` record (frame: the first frame not reported)."""
    analyzer = get_analyzer(**options)
    path = os.fspath(path)
    records = []
    try:
        for record in analyzer.analyze_file(path, every=every):
            records.append(record)
    except Exception as e:  # noqa: BLE001 - any failure of this file goes into its record
        frame = records[-1]["frame"] + every if records else 0
        records.append({"source": path, "frame": frame, "error": f"{type(e).__name__}: {e}"})
    return records


def _analyze_partition(paths, every, options):
    records = []
    for path in paths:
        records.extend(analyze_file(path, every, **options))
    return records


def analyze_files(paths, *, every=1, npartitions=None, **options):
    """A dask Bag of the records of the given files, in file order. paths: a list of
    paths or a dask Bag of them (kept as partitioned); npartitions for a list (default:
    one partition per 16 files, at least one). options: the keyword arguments of
    ``quarrow.Analyzer`` (engine_dir, thresholds, stages)."""
    if not isinstance(paths, dask.bag.Bag):
        paths = [os.fspath(p) for p in paths]
        if npartitions is None:
            npartitions = max(1, (len(paths) + 15) // 16)
        paths = dask.bag.from_sequence(paths, npartitions=npartitions)
    return paths.map_partitions(_analyze_partition, every, options)


def _write_partition(records, path):
    tmp = path + ".part"
    with open(tmp, "w", encoding="utf-8") as f:
        for record in records:
            f.write(quarrow.dumps(record))
            f.write("\n")
    os.replace(tmp, path)  # a partition's file appears whole or not at all
    return path


def write_jsonl(records, directory):
    """Writes a Bag of records as JSON Lines, one file per partition
    (directory/part-00000.jsonl, ...), each written by its worker; returns the paths.
    The directory is created if needed and must be shared by the workers."""
    directory = os.fspath(directory)
    os.makedirs(directory, exist_ok=True)
    parts = records.to_delayed()
    tasks = [dask.delayed(_write_partition)(part, os.path.join(directory, f"part-{i:05d}.jsonl"))
             for i, part in enumerate(parts)]
    return list(dask.compute(*tasks))
