"""Recordings read as one: binary time-tag files or Photon-HDF5, one file or a rotated series,
whole or cut by time.

    tags = tdc.read_recording("run_{:03d}.ttm", start=60.0, stop=120.0)
    for batch in tdc.iter_recording(["a.ttm", "b.ttm"], chunk_size=1 << 20):
        ...

Times of `start` and `stop` are seconds after the first tag of the recording; the cut is
[start, stop). A cut reads only the files that hold its tags, and within a file only the
records it needs (the records are in time order and found by bisection).
"""

import glob as _glob
import os as _os

_MAGIC = 0x69B58C9FF09A8CE2
_RISING, _FALLING = 1, 2
_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"


def _expand(pattern_or_list):
    args = [pattern_or_list] if isinstance(pattern_or_list, (str, _os.PathLike)) else list(
        pattern_or_list)
    if not args:
        raise ValueError("pattern_or_list: no file given")
    files = []
    for a in args:
        a = _os.fspath(a)
        if _os.path.isfile(a):
            files.append(a)
        elif "{" in a:
            i = 0
            while _os.path.isfile(a.format(i)):
                files.append(a.format(i))
                i += 1
            if i == 0:
                raise FileNotFoundError(f"{a}: no file of this pattern (index 0)")
        elif any(c in a for c in "*?["):
            found = sorted(_glob.glob(a))
            if not found:
                raise FileNotFoundError(f"{a}: no file matches")
            files.extend(found)
        else:
            raise FileNotFoundError(f"{a}: {_os.strerror(2)}")
    return files


class _Binary:
    def __init__(self, path):
        import numpy as np

        with open(path, "rb") as f:
            head = f.read(80)
        if len(head) < 80:
            raise ValueError(f"{path}: truncated time-tag file header")
        words = np.frombuffer(head, dtype="<u8")
        if int(words[0]) != _MAGIC:
            raise ValueError(f"{path}: not a time-tag file (bad magic number)")
        hw = int(words[1])
        if hw < 10:
            raise ValueError(f"{path}: unsupported time-tag file header length ({hw} words)")
        self.path = path
        self.file_index = int(words[3])
        self.timing = (int(words[2]), int(words[4]), int(words[5]), int(words[6]), int(words[7]))
        period, factor, fine = int(words[4]), int(words[5]), int(words[6])
        unit_fs = period / 2.0 ** min(fine, 4096)
        if factor:
            unit_fs *= 2.0 ** 64 / factor
        self.unit_s = unit_fs * 1e-15
        size = _os.path.getsize(path) - 8 * hw
        self.count = max(size, 0) // 9
        self._offset = 8 * hw
        self._records = None

    def records(self):
        import numpy as np

        if self._records is None:
            if self.count == 0:
                self._records = np.zeros(0, dtype=[("b", "u1"), ("t", "<u8")])
            else:
                self._records = np.memmap(self.path, mode="r", offset=self._offset,
                                          shape=(self.count,),
                                          dtype=np.dtype([("b", "u1"), ("t", "<u8")]))
        return self._records

    def times(self):
        return self.records()["t"]

    def tags(self, first, last):
        import numpy as np

        r = self.records()[first:last]
        b = np.asarray(r["b"])
        return b & 0x7F, np.where(b & 0x80, _RISING, _FALLING).astype("u1"), np.asarray(r["t"])


class _PhotonHdf5:
    def __init__(self, path):
        import h5py

        self._f = h5py.File(path, "r")
        name = self._f.attrs.get("format_name")
        if isinstance(name, bytes):
            name = name.decode()
        if name != "Photon-HDF5":
            raise ValueError(f"{path}: not a Photon-HDF5 file")
        self.path = path
        pd = self._f["photon_data"]
        self.unit_s = float(pd["timestamps_specs"]["timestamps_unit"][()])
        self._ts = pd["timestamps"]
        self._det = pd["detectors"] if "detectors" in pd else None
        self.count = len(self._ts)
        user = self._f.get("user/tdc")
        self.file_index = int(user["file_index"][()]) if user is not None else 0
        self.timing = (int(user["acquisition_start_ms"][()]), int(user["tdc_period_fs"][()]),
                       int(user["conversion_factor"][()]), int(user["fine_bits"][()]),
                       int(user["channel_count"][()])) if user is not None else (self.unit_s,)

    def times(self):
        return self._ts

    def tags(self, first, last):
        import numpy as np

        t = np.asarray(self._ts[first:last]).astype("<u8")
        d = (np.asarray(self._det[first:last]).astype("u2") if self._det is not None
             else np.zeros(len(t), "u2"))
        return ((d & 0x7F).astype("u1"), np.where(d & 0x80, _FALLING, _RISING).astype("u1"), t)


def _open(path):
    with open(path, "rb") as f:
        sig = f.read(8)
    return _PhotonHdf5(path) if sig == _HDF5_SIGNATURE else _Binary(path)


def _bisect(times, n, value):
    """The first index whose time is >= value, reading O(log n) elements."""
    lo, hi = 0, n
    while lo < hi:
        mid = (lo + hi) // 2
        if int(times[mid]) < value:
            lo = mid + 1
        else:
            hi = mid
    return lo


class Recording:
    """The files of one recording, in file-index order; `files_read` lists those whose tags a
    read touched."""

    def __init__(self, pattern_or_list):
        self.files = sorted((_open(p) for p in _expand(pattern_or_list)),
                            key=lambda f: f.file_index)
        first = self.files[0]
        for f in self.files[1:]:
            if f.timing != first.timing:
                raise ValueError(f"{f.path} is not part of the recording of {first.path} "
                                 "(another acquisition or timing)")
        self.unit_s = first.unit_s
        self.count = sum(f.count for f in self.files)
        self.files_read = []
        self.origin = next((int(f.times()[0]) for f in self.files if f.count), 0)

    def _tick(self, t):
        if t is None:
            return None
        k = max(int(-(-float(t) // self.unit_s)), 0)
        while k > 0 and (k - 1) * self.unit_s >= t:
            k -= 1
        while k * self.unit_s < t:
            k += 1
        return self.origin + k

    def iter(self, start=None, stop=None, chunk_size=1 << 20, unit="int"):
        """Yields the tags in structured arrays of at most chunk_size (channel, edge, time),
        cut to [start, stop) seconds after the first tag when given; unit "int" (int64 time
        units of the files, the default), "s" (float64 seconds) or "raw" (the files' integer
        unit, uint64). Only the files holding such tags are read."""
        import numpy as np

        from . import TAG_DTYPE, TAG_DTYPE_INT, TAG_DTYPE_RAW, _tag_batch

        dtype = {"int": TAG_DTYPE_INT, "s": TAG_DTYPE, "raw": TAG_DTYPE_RAW}

        if chunk_size <= 0:
            raise ValueError("chunk_size must be positive")
        if unit not in dtype:
            raise ValueError(f"unit '{unit}' is not 'int', 's' or 'raw'")
        lo, hi = self._tick(start), self._tick(stop)
        for f in self.files:
            if f.count == 0:
                continue
            times = f.times()
            if lo is not None and int(times[f.count - 1]) < lo:
                continue
            if hi is not None and int(times[0]) >= hi:
                break
            first = _bisect(times, f.count, lo) if lo is not None else 0
            last = _bisect(times, f.count, hi) if hi is not None else f.count
            if first >= last:
                continue
            self.files_read.append(f.path)
            for at in range(first, last, chunk_size):
                ch, edge, t = f.tags(at, min(at + chunk_size, last))
                out = np.empty(len(t), dtype=dtype[unit])
                out["channel"], out["edge"] = ch, edge
                out["time"] = t.astype("f8") * self.unit_s if unit == "s" else t
                yield _tag_batch(out, 1.0 if unit == "s" else self.unit_s)


def read_recording(pattern_or_list, start=None, stop=None, unit="int"):
    """The tags of a recording (binary time-tag files or Photon-HDF5; one file, a list, a
    pattern such as "run_{:03d}.ttm" or "run_*.ttm") as one structured array (channel, edge,
    time), cut to [start, stop) seconds after its first tag when given. unit: "int" (int64 in
    the recording's time unit, `time_unit` seconds), "s" (float64 seconds) or "raw" (uint64)."""
    import numpy as np

    from . import TAG_DTYPE, TAG_DTYPE_INT, TAG_DTYPE_RAW, _tag_batch

    rec = Recording(pattern_or_list)
    parts = list(rec.iter(start, stop, unit=unit))
    time_unit = 1.0 if unit == "s" else rec.unit_s
    if not parts:
        dtype = {"int": TAG_DTYPE_INT, "s": TAG_DTYPE}.get(unit, TAG_DTYPE_RAW)
        return _tag_batch(np.zeros(0, dtype=dtype), time_unit)
    return _tag_batch(np.concatenate(parts), time_unit)


def iter_recording(pattern_or_list, start=None, stop=None, chunk_size=1 << 20, unit="int"):
    """The tags of a recording in structured arrays of at most chunk_size (memory stays flat)."""
    yield from Recording(pattern_or_list).iter(start, stop, chunk_size, unit)
