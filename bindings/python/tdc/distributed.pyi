# Types of tdc.distributed: measurements on a recording split by time over Dask workers.
from typing import Any, List, Optional, Sequence, Tuple, Union

from .measure import Data
from .recordings import Recording

_Files = Union[str, Sequence[str], Recording]

def slice_bounds(origin: int, latest: int, slices: int) -> List[Tuple[int, int]]: ...
def local_client(workers: Optional[int] = None) -> Any: ...
def run(recording: _Files, measurement: type, *args: Any, scheduler: Optional[str] = None,
        client: Any = None, slices: Optional[int] = None, skip_missing: bool = False,
        retries: int = 0, reorder_window: float = 1e-6, progress: bool = False,
        fit: Optional[int] = None, **kwargs: Any) -> Data: ...
