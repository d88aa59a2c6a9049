# Types of the tdc package. The classes live in the native module (_tdc.pyi).
import enum
from typing import Any, Iterable, Iterator, List, Mapping, Optional, Union

import numpy as np
import numpy.typing as npt

from . import recordings as recordings
from . import sim as sim
from ._tdc import (
    AbortedError as AbortedError,
    Channel as Channel,
    ChannelLike as ChannelLike,
    CommunicationError as CommunicationError,
    Counter as Counter,
    DisconnectedError as DisconnectedError,
    EdgeClaim as EdgeClaim,
    EdgeLike as EdgeLike,
    Error as Error,
    FileFormatError as FileFormatError,
    Histogram as Histogram,
    HistogramGroup as HistogramGroup,
    Histogrammer as Histogrammer,
    HistogramWindow as HistogramWindow,
    Instrument as Instrument,
    LegacyHistogrammer as LegacyHistogrammer,
    Module as Module,
    OrderChecker as OrderChecker,
    PublishedHistogram as PublishedHistogram,
    Publisher as Publisher,
    StateError as StateError,
    Subscriber as Subscriber,
    TagArray as TagArray,
    TagChannels as TagChannels,
    TagStream as TagStream,
    TDC as TDC,
    Threshold as Threshold,
    ThresholdSearch as ThresholdSearch,
    TimeTagFile as TimeTagFile,
    TimeTagger as TimeTagger,
    TimeUnit as TimeUnit,
    TimeoutError as TimeoutError,
    XADC as XADC,
    build_info as build_info,
    devices as devices,
    presets as presets,
    version as version,
)
from ._tdc import (
    DAC as DAC,
    EEPROM as EEPROM,
    FirmwareUpdater as FirmwareUpdater,
    Oscillator as Oscillator,
    PowerController as PowerController,
    PulseGenerator as PulseGenerator,
    inspect_firmware as inspect_firmware,
)
from .recordings import (
    Recording as Recording,
    iter_recording as iter_recording,
    read_recording as read_recording,
)

__version__: str

class Edge(enum.IntEnum):
    """The edge a channel triggers on."""
    NONE = 0
    RISING = 1
    FALLING = 2
    BOTH = 3

class RoundingWarning(UserWarning):
    """A request was rounded or clamped; the message names the value used."""

#: dtypes of tag batches: times in int64 time units, float64 seconds and uint64 time units.
TAG_DTYPE_INT: np.dtype[np.void]
TAG_DTYPE: np.dtype[np.void]
TAG_DTYPE_RAW: np.dtype[np.void]

class TagBatch(np.ndarray[Any, np.dtype[np.void]]):
    """Time tags (channel, edge, time); `time` counts `time_unit` seconds."""
    time_unit: Optional[float]
    @property
    def seconds(self) -> npt.NDArray[np.float64]: ...

def concatenate(batches: Iterable[TagBatch]) -> TagBatch: ...

def open(sim: Union[None, str, Mapping[str, Any]] = None, serial: Optional[str] = None,  # noqa: A001
         timeout: float = 1.0, time_scale: Optional[float] = None,
         remote: Optional[str] = None, keys: Optional[str] = None) -> Instrument:
    """Opens an instrument (or the virtual one: sim=preset name, JSON file or dict)."""

def read_timetags(path: str, unit: TimeUnit = "int") -> TagArray: ...
def iter_timetags(path: str, chunk_size: int = 1 << 20,
                  unit: TimeUnit = "int") -> Iterator[TagArray]: ...
def coincidences(a: npt.ArrayLike, b: npt.ArrayLike, window: float) -> int: ...

__all__: List[str]
