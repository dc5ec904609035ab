# Type stub of the compiled module, for editors and type checkers.
import os
from typing import Any, Dict, Iterable, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import Recognition

# Any path os.fsencode takes: names that are not UTF-8 as bytes or as str with
# surrogate escapes (os.fsdecode's); names come back as os.fsdecode gives them.
_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_Points = npt.ArrayLike  # (N, 3) (or organised (H, W, 3)) float32 or float64, either byte order
_View = Union[_Path, Tuple[_Points, npt.ArrayLike]]

__version__: str

# View numbers (Instance.view, FoundObject.views, found_by, reported_by,
# best_view) count through all objects' views in the recognizer's order, as
# the command line and its JSON count them.

class Instance:
    """One model view's instance of a found object."""
    @property
    def view(self) -> int: ...
    @property
    def view_name(self) -> str: ...
    @property
    def T_scene_model(self) -> npt.NDArray[np.float64]: ...
    @property
    def score(self) -> float: ...
    @property
    def fitness(self) -> float: ...
    @property
    def rms(self) -> float: ...
    @property
    def from_object(self) -> bool: ...

class FoundObject:
    """An object found in the scene."""
    @property
    def name(self) -> str: ...
    @property
    def T_scene_model(self) -> npt.NDArray[np.float64]: ...
    @property
    def position(self) -> npt.NDArray[np.float64]:
        """T_scene_model[:3, 3]: where the object frame's origin is in the scene."""
        ...
    @property
    def quaternion(self) -> npt.NDArray[np.float64]:
        """T_scene_model's rotation: x, y, z, w, unit, w >= 0."""
        ...
    @property
    def centre(self) -> npt.NDArray[np.float64]:
        """The centre of the object's surface in the scene."""
        ...
    @property
    def score(self) -> float: ...
    @property
    def views(self) -> list[int]: ...
    @property
    def votes(self) -> int:
        """Point-pair votes of its pose over the object's whole surface (0: voting did not find it)."""
        ...
    @property
    def found_by(self) -> list[int]: ...
    @property
    def reported_by(self) -> list[int]: ...
    @property
    def best_view(self) -> int: ...
    @property
    def instances(self) -> list[Instance]: ...
    @property
    def checks(self) -> Dict[str, Any]:
        """What the score weighed, as the JSON document's "checks"."""
        ...
    def to_dict(self) -> Dict[str, Any]:
        """The object's entry of the command line's --json document."""
        ...

class Recognizer:
    """Finds known objects in point-cloud scenes (see help(viewmatch.Recognizer))."""
    def __init__(
        self,
        objects: Mapping[str, Union[_Path, Iterable[_View]]],
        *,
        model_ss: Optional[float] = ...,
        scene_ss: Optional[float] = ...,
        descr_rad: Optional[float] = ...,
        rf_rad: Optional[float] = ...,
        cg_size: Optional[float] = ...,
        cg_thresh: Optional[float] = ...,
        min_score: float = ...,
        min_views: int = ...,
        r: bool = ...,
        seed: int = ...,  # 0 to 1000000
        search_views: int = ...,
        voted_poses: int = ...,
        level_ratio: float = ...,  # 1 to 4
        workspace: Optional[Tuple[Tuple[float, float, float], Tuple[float, float, float]]] = ...,  # min, max corners
    ) -> None: ...
    @staticmethod
    def load(path: _Path, **options: Any) -> "Recognizer":
        """The options of Recognizer(); the lengths and cg_thresh must be None (fixed by the file)."""
        ...
    def save(self, path: _Path) -> None: ...
    def recognize(self, points: _Points, viewpoint: npt.ArrayLike = (0, 0, 0)) -> Recognition: ...
    @property
    def names(self) -> list[str]: ...
    @property
    def view_count(self) -> int: ...
    @property
    def notes(self) -> list[str]: ...

def read_pcd(path: _Path) -> Tuple[npt.NDArray[np.float32], npt.NDArray[np.float64]]: ...
def depth_to_points(
    image: Union[_Path, npt.NDArray[np.uint16], npt.NDArray[np.float32]],
    fx: float,
    fy: float,
    cx: float,
    cy: float,
    depth_scale: float = 0.001,
) -> npt.NDArray[np.float32]: ...
