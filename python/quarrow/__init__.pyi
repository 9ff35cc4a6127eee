# Type stubs of the quarrow package (the extension module's names re-exported).
import os
from typing import Any, Iterator, Optional, Sequence, Tuple, TypedDict, Union, overload

import numpy as np
import numpy.typing as npt

Image = npt.NDArray[np.uint8]  # shape (H, W, 3), BGR
Images = Union[Sequence[Image], npt.NDArray[np.uint8]]  # a list, or shape (N, H, W, 3)
PathArg = Union[str, bytes, os.PathLike[str]]
Floats = Union[Sequence[float], npt.NDArray[Any]]

class GridCoord(TypedDict):
    x: int
    y: int
    i: int

# Functional form: "class" is a Python keyword.
Box = TypedDict("Box", {
    "x": int, "y": int, "width": int, "height": int,
    "score": Optional[float],  # None where the library's score is NaN
    "class": int, "label": str, "gridCoords": list[GridCoord],
})

class Plate(TypedDict):
    x: int
    y: int
    width: int
    height: int
    color: str
    text: str
    charScores: list[float]
    minCharScore: float
    valid: bool
    rawText: str
    corrected: bool

Classification = TypedDict("Classification", {"class": int, "label": str,
                                               "score": Optional[float]})

BoxArg = Union[Box, dict[str, Any], Sequence[int]]

class Error(RuntimeError):
    condition: Optional[str]
    status: Optional[int]
    path: Optional[str]

class VehicleDetector:
    def __init__(self, engine: PathArg, score: float = 0.4, iou: float = 0.45) -> None: ...
    @overload
    def detect(self, images: Image) -> list[Box]: ...
    @overload
    def detect(self, images: Images) -> list[list[Box]]: ...
    @property
    def engine(self) -> str: ...

class VehicleScanner:
    def __init__(self, engine: PathArg, score: float = 0.4, iou: float = 0.45) -> None: ...
    @overload
    def detect(self, images: Image) -> list[Box]: ...
    @overload
    def detect(self, images: Images) -> list[list[Box]]: ...
    @property
    def engine(self) -> str: ...

class VehiclePlateDetector:
    def __init__(self, plate_engine: PathArg, char_engine: PathArg, plate_score: float = 0.4,
                 plate_iou: float = 0.3, char_score: float = 0.25,
                 char_iou: float = 0.3, two_rows: bool = True,
                 candidates: int = 0, correct: bool = True, min_char_score: float = 0.0,
                 region_engine: Optional[PathArg] = None) -> None: ...
    @overload
    def detect(self, images: Image, only_one: bool = False) -> list[Plate]: ...
    @overload
    def detect(self, images: Images, only_one: bool = False) -> list[list[Plate]]: ...
    plate_engine: str
    char_engine: str

class VehicleColorClassifier:
    def __init__(self, engine: PathArg) -> None: ...
    @overload
    def classify(self, images: Image) -> Classification: ...
    @overload
    def classify(self, images: Images) -> list[Classification]: ...
    @property
    def engine(self) -> str: ...

class VehicleTypeClassifier:
    def __init__(self, engine: PathArg) -> None: ...
    @overload
    def classify(self, images: Image) -> Classification: ...
    @overload
    def classify(self, images: Images) -> list[Classification]: ...
    @property
    def engine(self) -> str: ...

class VehicleFeatureEncoder:
    def __init__(self, engine: PathArg) -> None: ...
    @overload
    def encode(self, images: Image) -> list[Optional[float]]: ...
    @overload
    def encode(self, images: Images) -> list[list[Optional[float]]]: ...
    @property
    def engine(self) -> str: ...

class FrameIterator(Iterator[Tuple[int, Optional[float], Image]]):
    def __iter__(self) -> FrameIterator: ...
    def __next__(self) -> Tuple[int, Optional[float], Image]: ...

class RecordIterator(Iterator[dict[str, Any]]):
    def __iter__(self) -> RecordIterator: ...
    def __next__(self) -> dict[str, Any]: ...

class Analyzer:
    def __init__(self, engine_dir: Optional[PathArg] = None, *,
                 vehicle_engine: Optional[PathArg] = None, score: float = 0.4,
                 iou: float = 0.45, color_engine: Optional[PathArg] = None,
                 type_engine: Optional[PathArg] = None,
                 feature_engine: Optional[PathArg] = None,
                 plate_engine: Optional[PathArg] = None,
                 char_engine: Optional[PathArg] = None, plate_score: float = 0.4,
                 plate_iou: float = 0.3, char_score: float = 0.25, char_iou: float = 0.3,
                 all_plates: bool = False, plate_margin: float = 0.05, color: bool = True,
                 type: bool = True, plates: bool = True, feature: bool = True,
                 classes: Optional[Sequence[str]] = None, max_det: int = 0,
                 normalize: bool = False, two_rows: bool = True, candidates: int = 0,
                 min_plate_score: float = 0.0, valid_only: bool = False,
                 allow_class_mismatch: bool = False, correct: bool = True,
                 min_char_score: float = 0.0, region_engine: Optional[PathArg] = None,
                 region: bool = True) -> None: ...
    @overload
    def analyze(self, images: Image) -> list[dict[str, Any]]: ...
    @overload
    def analyze(self, images: Images) -> list[list[dict[str, Any]]]: ...
    def record(self, image: Image, source: str = "", frame: int = 0,
               time: Optional[float] = None) -> dict[str, Any]: ...
    def analyze_file(self, path: PathArg, every: int = 1) -> RecordIterator: ...
    @property
    def engines(self) -> dict[str, Optional[str]]: ...

def frames(path: PathArg, every: int = 1) -> FrameIterator: ...
def dumps(value: Any) -> str: ...

def overlap(x1: float, w1: float, x2: float, w2: float) -> float: ...
def boxIntersection(a: BoxArg, b: BoxArg) -> float: ...
def boxUnion(a: BoxArg, b: BoxArg) -> float: ...
def rectIou(a: BoxArg, b: BoxArg) -> float: ...
def rectIouDivOne(a: BoxArg, b: BoxArg) -> float: ...
def rectIouRegion(a: BoxArg, b: BoxArg) -> float: ...
def xyxy2objBox(x1: int, y1: int, x2: int, y2: int) -> Box: ...
def getSortIndex(scores: Floats) -> list[int]: ...
def nonMaximumSuppression(boxes: Sequence[BoxArg], scores: Floats,
                          overlapThreshold: float) -> list[BoxArg]: ...
def calVectorDistance(f1: Floats, f2: Floats) -> float: ...
def calVectorDistances(fs1: Union[Sequence[Floats], npt.NDArray[Any]],
                       fs2: Union[Sequence[Floats], npt.NDArray[Any]]) -> list[float]: ...
