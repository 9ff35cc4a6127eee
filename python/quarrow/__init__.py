"""Road-vehicle analysis with neural networks.

Front ends take images as numpy.uint8 arrays of shape (H, W, 3) in BGR order (as
cv2.imread gives them), one array or a list, and return plain Python values with the
field names of the JSON Lines that the ``quarrow`` command prints, so ``quarrow.dumps``
of a result is the command's text for it::

    import cv2, quarrow
    analyzer = quarrow.Analyzer("data/demo")
    record = analyzer.record(cv2.imread("data/demo/scene_01.jpg"), source="scene_01.jpg")
    print(quarrow.dumps(record))

Each front-end object runs one call at a time and releases the GIL while it runs, so
threads with their own objects run in parallel. ``quarrow.dask`` spreads image files over
a dask.distributed cluster.
"""

from ._quarrow import (
    Analyzer,
    Error,
    FrameIterator,
    RecordIterator,
    VehicleColorClassifier,
    VehicleDetector,
    VehicleFeatureEncoder,
    VehiclePlateDetector,
    VehicleScanner,
    VehicleTypeClassifier,
    boxIntersection,
    boxUnion,
    calVectorDistance,
    calVectorDistances,
    dumps,
    frames,
    getSortIndex,
    nonMaximumSuppression,
    overlap,
    rectIou,
    rectIouDivOne,
    rectIouRegion,
    xyxy2objBox,
)

# help() and tracebacks name the package, not its extension module.
for _name in ("Analyzer", "Error", "FrameIterator", "RecordIterator", "VehicleColorClassifier",
              "VehicleDetector", "VehicleFeatureEncoder", "VehiclePlateDetector",
              "VehicleScanner", "VehicleTypeClassifier"):
    globals()[_name].__module__ = "quarrow"
del _name


__all__ = [
    "Analyzer",
    "Error",
    "FrameIterator",
    "RecordIterator",
    "VehicleColorClassifier",
    "VehicleDetector",
    "VehicleFeatureEncoder",
    "VehiclePlateDetector",
    "VehicleScanner",
    "VehicleTypeClassifier",
    "boxIntersection",
    "boxUnion",
    "calVectorDistance",
    "calVectorDistances",
    "dumps",
    "frames",
    "getSortIndex",
    "nonMaximumSuppression",
    "overlap",
    "rectIou",
    "rectIouDivOne",
    "rectIouRegion",
    "xyxy2objBox",
]
