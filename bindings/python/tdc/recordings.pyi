# Types of tdc.recordings: recordings of time tags (binary files or Photon-HDF5).
from typing import Iterator, List, Optional, Sequence, Union

from . import TagArray, TimeUnit

_Files = Union[str, Sequence[str]]

class Recording:
    files: List[str]
    unit_s: float
    count: int
    files_read: List[str]
    origin: int
    latest: int
    def __init__(self, pattern_or_list: _Files, skip_missing: bool = False) -> None: ...
    def iter(self, start: Optional[float] = None, stop: Optional[float] = None,
             chunk_size: int = 1 << 20, unit: TimeUnit = "int") -> Iterator[TagArray]: ...

def read_recording(pattern_or_list: _Files, start: Optional[float] = None,
                   stop: Optional[float] = None, unit: TimeUnit = "int",
                   skip_missing: bool = False) -> TagArray: ...
def iter_recording(pattern_or_list: _Files, start: Optional[float] = None,
                   stop: Optional[float] = None, chunk_size: int = 1 << 20,
                   unit: TimeUnit = "int", skip_missing: bool = False) -> Iterator[TagArray]: ...
