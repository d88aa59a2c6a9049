"""Recordings read as one: series, time cuts, Photon-HDF5 (the files are made here)."""

import h5py
import numpy as np
import pytest

import tdc

UNIT = 4000e-12 / 1024  # 4 ns clock, 10 fine bits


def write_ttm(path, index, channels, edges, times):
    header = np.array([0x69B58C9FF09A8CE2, 10, 1700000000000, index, 4000000, 0, 10, 8, 0,
                       2**64 - 1], dtype="<u8")
    rec = np.zeros(len(times), dtype=np.dtype([("b", "u1"), ("t", "<u8")]))
    rec["b"] = np.asarray(channels, "u1") | np.where(np.asarray(edges) == 1, 0x80, 0)
    rec["t"] = times
    with open(path, "wb") as f:
        f.write(header.tobytes())
        f.write(rec.tobytes())


@pytest.fixture()
def series(tmp_path):
    """Three files of 1000 tags, 100 ticks apart, file i from 1e6 * i on."""
    parts = []
    for i in range(3):
        n = 1000
        ch = (np.arange(n) % 8).astype("u1")
        edge = np.where(np.arange(n) % 3 == 0, 2, 1).astype("u1")
        t = 1000000 * i + 100 * np.arange(n, dtype="u8")
        write_ttm(tmp_path / f"run_{i:02d}.ttm", i, ch, edge, t)
        parts.append((ch, edge, t))
    ch, edge, t = (np.concatenate(x) for x in zip(*parts))
    return tmp_path, ch, edge, t


@pytest.mark.parametrize("naming", ["run_{:02d}.ttm", "run_*.ttm", "list"])
def test_a_series_reads_as_its_files_concatenated(series, naming):
    d, ch, edge, t = series
    arg = ([str(d / "run_02.ttm"), str(d / "run_00.ttm"), str(d / "run_01.ttm")]
           if naming == "list" else str(d / naming))
    tags = tdc.read_recording(arg, unit="raw")
    assert np.array_equal(tags["channel"], ch)
    assert np.array_equal(tags["edge"], edge)
    assert np.array_equal(tags["time"], t)
    secs = tdc.read_recording(arg, unit="s")
    assert secs["time"][1] == pytest.approx(100 * UNIT, rel=1e-12)
    chunks = list(tdc.iter_recording(arg, chunk_size=700, unit="raw"))
    assert max(len(c) for c in chunks) == 700
    assert np.array_equal(np.concatenate(chunks)["time"], t)


@pytest.mark.parametrize("lo,hi,files", [
    (1000000, 1050000, ["run_01.ttm"]),
    (99850, 1000001, ["run_00.ttm", "run_01.ttm"]),
    (0, 1, ["run_00.ttm"]),
    (2500000, 3000000, []),
])
def test_a_time_cut_gives_the_tags_inside_and_reads_only_their_files(series, lo, hi, files):
    d, ch, edge, t = series
    rec = tdc.Recording(str(d / "run_{:02d}.ttm"))
    tags = np.concatenate(list(rec.iter(lo * UNIT, hi * UNIT, unit="raw")) or
                          [np.zeros(0, tdc.TAG_DTYPE_RAW)])
    inside = (t >= lo) & (t < hi)
    assert np.array_equal(tags["time"], t[inside])
    assert np.array_equal(tags["channel"], ch[inside])
    assert [p.split("/")[-1] for p in rec.files_read] == files


def test_photon_hdf5_of_another_tool_reads_with_its_unit(tmp_path):
    p = tmp_path / "other.h5"
    with h5py.File(p, "w") as f:
        f.attrs["format_name"] = np.bytes_("Photon-HDF5")
        f["photon_data/timestamps"] = np.array([10, 20, 30], "i8")
        f["photon_data/detectors"] = np.array([1, 129, 0], "u1")
        f["photon_data/timestamps_specs/timestamps_unit"] = 12.5e-9
    tags = tdc.read_recording(str(p), start=15 * 12.5e-9)  # from the first tag: 25 and on
    assert list(tags["channel"]) == [0]
    tags = tdc.read_recording(str(p), unit="s")
    assert list(tags["channel"]) == [1, 1, 0]
    assert list(tags["edge"]) == [1, 2, 1]
    assert tags["time"][2] == pytest.approx(30 * 12.5e-9)


def test_missing_files_name_the_reason(tmp_path):
    with pytest.raises(FileNotFoundError, match="no file matches"):
        tdc.read_recording(str(tmp_path / "x_*.ttm"))
    with pytest.raises(FileNotFoundError, match="No such file"):
        tdc.read_recording(str(tmp_path / "x.ttm"))


def test_a_series_with_a_file_missing_names_it_or_skips_it_with_a_warning(series):
    d, ch, edge, t = series
    (d / "run_01.ttm").unlink()
    for arg in (str(d / "run_{:02d}.ttm"), str(d / "run_*.ttm")):
        with pytest.raises(FileNotFoundError, match="run_01.ttm is missing"):
            tdc.read_recording(arg)
        with pytest.warns(RuntimeWarning, match=r"run_01.ttm is missing.* s and about \d+ tags"):
            tags = tdc.read_recording(arg, unit="raw", skip_missing=True)
        keep = (t < 1000000) | (t >= 2000000)
        assert np.array_equal(tags["time"], t[keep])


@pytest.mark.parametrize("fmt", ["bin", "h5"])
def test_a_cut_of_records_out_of_time_order_is_exact(tmp_path, fmt):
    rng = np.random.default_rng(3)
    t = 1000 + 100 * np.arange(20000, dtype="u8")
    for i in range(0, len(t) - 50, 97):  # records late by up to 49 places
        j = i + 1 + int(rng.integers(49))
        t[i], t[j] = t[j], t[i]
    t = np.roll(t, -1)  # the earliest record last
    ch = (np.arange(len(t)) % 8).astype("u1")
    if fmt == "bin":
        p = tmp_path / "ooo.ttm"
        write_ttm(p, 0, ch, np.ones(len(t), "u1"), t)
    else:
        p = tmp_path / "ooo.h5"
        with h5py.File(p, "w") as f:
            f.attrs["format_name"] = np.bytes_("Photon-HDF5")
            f["photon_data/timestamps"] = t.astype("i8")
            f["photon_data/detectors"] = ch
            f["photon_data/timestamps_specs/timestamps_unit"] = UNIT
    lo, hi = 100000, 200000  # ticks after the earliest tag
    tags = tdc.read_recording(str(p), start=lo * UNIT, stop=hi * UNIT, unit="raw")
    inside = (t - 1000 >= lo) & (t - 1000 < hi)
    assert inside.sum() == 1000
    assert np.array_equal(tags["time"], t[inside])


@pytest.mark.parametrize("unit,lengths", [(-12.5e-9, None), (0.0, None), (float("nan"), None),
                                          (12.5e-9, (3, 2))])
def test_photon_hdf5_with_a_bad_unit_or_datasets_is_refused(tmp_path, unit, lengths):
    p = tmp_path / "bad.h5"
    n_ts, n_det = lengths or (3, 3)
    with h5py.File(p, "w") as f:
        f.attrs["format_name"] = np.bytes_("Photon-HDF5")
        f["photon_data/timestamps"] = np.arange(10, 10 + 10 * n_ts, 10, dtype="i8")
        f["photon_data/detectors"] = np.zeros(n_det, "u1")
        f["photon_data/timestamps_specs/timestamps_unit"] = unit
    with pytest.raises(ValueError, match="timestamps_unit|differ in length"):
        tdc.read_recording(str(p), start=1e-9, stop=1e-6)


@pytest.mark.parametrize("start,stop,match", [
    (2e-6, 1e-6, r"stop: must be later than start: \[2e-06 s, 1e-06 s\) is an empty cut"),
    (None, 0.0, r"stop: must be later than start \(0 s when not given\)"),
    (-1e-6, None, r"start: -1e-06 s is before the recording's first tag"),
    (float("nan"), None, r"start: nan is not a time"),
    (0.0, float("inf"), r"stop: inf is not a time"),
])
def test_a_cut_that_is_no_time_or_holds_no_tag_is_refused(series, start, stop, match):
    d = series[0]
    with pytest.raises(ValueError, match=match):
        tdc.read_recording(str(d / "run_00.ttm"), start=start, stop=stop)
    with pytest.raises(ValueError, match=match):
        next(tdc.iter_recording(str(d / "run_00.ttm"), start=start, stop=stop))


def test_times_beyond_int64_are_exact_or_refused(tmp_path):
    p = tmp_path / "late.ttm"
    t = np.array([5, 2**63 - 1, 2**63, 2**64 - 1], dtype="u8")
    write_ttm(p, 0, [1, 1, 2, 3], [1, 1, 1, 2], t)
    for read in (tdc.read_recording, tdc.read_timetags):
        assert np.array_equal(read(str(p), unit="raw")["time"], t)
        with pytest.raises(ValueError, match=r"9223372036854775808 is beyond int64.*unit='raw'"):
            read(str(p), unit="int")
    # Below 2**63 the int64 times are the file's.
    write_ttm(p, 0, [1, 1], [1, 1], t[:2])
    assert list(tdc.read_recording(str(p), unit="int")["time"]) == [5, 2**63 - 1]


def test_a_file_cut_off_inside_a_record_is_read_to_its_last_whole_record_with_a_warning(series):
    d, ch, edge, t = series
    p = d / "run_02.ttm"
    size = p.stat().st_size
    with open(p, "r+b") as f:
        f.truncate(size - 5)  # 4 of the last record's 9 bytes are left
    warning = (r"run_02.ttm ends inside a record: the 4 bytes from offset %d lack 5 of a "
               r"record's 9 bytes" % (size - 9))
    with pytest.warns(RuntimeWarning, match=warning):
        tags = tdc.read_recording(str(d / "run_{:02d}.ttm"), unit="raw")
    assert np.array_equal(tags["time"], t[:-1])
    with pytest.warns(RuntimeWarning, match=warning):
        tags = tdc.read_timetags(str(p), unit="raw")
    assert np.array_equal(tags["time"], t[2000:-1])
