# Types of the tdc package. The classes live in the native module (_tdc.pyi).
import enum
from typing import Any, Iterable, Iterator, Literal, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import recordings as recordings
from . import sim as sim
from ._tdc import (
    AbortedError as AbortedError,
    Channel as Channel,
    CommunicationError as CommunicationError,
    Counter as Counter,
    DisconnectedError as DisconnectedError,
    EdgeClaim as EdgeClaim,
    Error as Error,
    FileFormatError as FileFormatError,
    Group as Group,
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
    TagStream as TagStream,
    TDC as TDC,
    Threshold as Threshold,
    ThresholdSearch as ThresholdSearch,
    TimeTagFile as TimeTagFile,
    TimeTagger as TimeTagger,
    TimeoutError as TimeoutError,
    XADC as XADC,
    build_info as build_info,
    devices as devices,
    open_group as open_group,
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

# Aliases of the annotations, for type checkers only: the package has no object for them at
# runtime (name them under typing.TYPE_CHECKING or in string annotations).
#: An edge: tdc.Edge, an int 0-3 or a name ('none', 'rising', 'falling', 'both').
EdgeLike = Union[Edge, int, str]
#: A channel with an optional edge: 3, (3, 'falling'), ...
ChannelLike = Union[int, Tuple[int, EdgeLike]]
#: The channels of a time-tag acquisition: None (every channel, rising edge), a list of
#: channels (rising edge) or {channel: edge}.
TagChannels = Union[None, Sequence[int], Mapping[int, EdgeLike]]
#: The unit of time-tag times in batches: 'int' (int64 time units, the default), 's' (float64
#: seconds) or 'raw' (uint64 time units).
TimeUnit = Literal["int", "s", "raw"]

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

#: A structured array of tags: fields channel (uint8), edge (uint8), time.
TagArray = TagBatch

def concatenate(batches: Iterable[TagBatch]) -> TagBatch: ...

def open(sim: Union[None, str, Mapping[str, Any]] = None, serial: Optional[str] = None,  # noqa: A001
         timeout: float = 1.0, time_scale: Optional[float] = None,
         remote: Optional[str] = None, keys: Optional[str] = None,
         address: Optional[str] = None) -> Instrument:
    """Opens an instrument (or the virtual one: sim=preset name, JSON file or dict), or the one
    at an address: a serial number, "sim:PRESET", "tcp://HOST:PORT[/SERIAL]"."""

def read_timetags(path: str, unit: TimeUnit = "int") -> TagArray: ...
def iter_timetags(path: str, chunk_size: int = 1 << 20,
                  unit: TimeUnit = "int") -> Iterator[TagArray]: ...
def coincidences(a: npt.ArrayLike, b: npt.ArrayLike, window: float) -> int: ...

__all__ = [
    "AbortedError", "Channel", "CommunicationError", "Counter", "DisconnectedError", "Edge",
    "EdgeClaim", "Error", "FileFormatError", "Histogram", "HistogramGroup", "Histogrammer",
    "Instrument", "Module", "OrderChecker", "StateError", "TAG_DTYPE", "TAG_DTYPE_INT",
    "TAG_DTYPE_RAW", "TagBatch", "TagStream", "TDC", "Threshold", "TimeTagFile", "TimeTagger",
    "TimeoutError", "XADC", "build_info", "coincidences", "concatenate", "devices",
    "iter_timetags", "open", "presets", "read_timetags", "version", "Recording",
    "iter_recording", "read_recording", "RoundingWarning",
    "DAC", "EEPROM", "FirmwareUpdater", "Oscillator", "PowerController", "PulseGenerator",
    "inspect_firmware",
    "Group", "open_group",
    "HistogramWindow", "LegacyHistogrammer", "ThresholdSearch",
    # present when the package was built with the publishing library
    "Publisher", "PublishedHistogram", "Subscriber",
]
