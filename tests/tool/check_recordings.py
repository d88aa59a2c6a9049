"""Checks of recordings_test.sh from Python: the Photon-HDF5 fields with h5py, the CSV files
with numpy.genfromtxt(names=True), a time cut against the whole recording."""

import sys

import h5py
import numpy as np

d = sys.argv[1]


def text(v):
    v = v[()] if isinstance(v, h5py.Dataset) else v
    return v.decode() if isinstance(v, bytes) else str(v)


for name, lifetime in (("acq.h5", True), ("nosync.h5", False), ("conv.h5", False)):
    with h5py.File(f"{d}/{name}", "r") as f:
        assert text(f.attrs["format_name"]) == "Photon-HDF5", name
        assert text(f.attrs["format_version"]) == "0.5", name
        assert f["acquisition_duration"].dtype.kind == "f" and f["acquisition_duration"][()] > 0
        assert text(f["description"])
        ts = f["photon_data/timestamps"]
        assert ts.dtype == np.int64, ts.dtype
        assert np.all(np.diff(ts[:]) >= 0)
        det = f["photon_data/detectors"]
        assert det.shape == ts.shape and det.dtype.kind == "u"
        unit = f["photon_data/timestamps_specs/timestamps_unit"][()]
        assert abs(unit - 4000e-12 / 1024) < 1e-20, unit
        for k in ("num_pixels", "num_spots", "num_spectral_ch", "num_polarization_ch",
                  "num_split_ch"):
            assert f["setup"][k][()] >= 1, k
        assert f["setup/modulated_excitation"][()] in (False, 0)
        assert bool(f["setup/lifetime"][()]) == lifetime, name
        assert f["setup/excitation_alternated"].shape == (1,)
        assert text(f["identity/software"]).startswith("tdc")
        assert text(f["provenance/software"]).startswith("tdc")
        assert text(f["user/tdc/instrument_serial"]) == "VTDC-0001", name
        ids = list(f["setup/detectors/id"][:])
        assert set(np.unique(det[:])) <= set(ids)
        if lifetime:
            nt = f["photon_data/nanotimes"]
            assert nt.shape == ts.shape
            specs = f["photon_data/nanotimes_specs"]
            assert abs(specs["tcspc_unit"][()] - unit) < 1e-20
            assert specs["tcspc_num_bins"][()] >= 1
            bins = specs["tcspc_num_bins"][()]
            known = nt[:][nt[:] != 0xFFFFFFFF]
            assert len(known) > 0 and known.max() < bins * 1.01
    # The markers: channel 2 tagged on its falling edge is detector 130.
    if name == "acq.h5":
        with h5py.File(f"{d}/{name}", "r") as f:
            assert 130 in set(np.unique(f["photon_data/detectors"][:]))

ps = np.genfromtxt(f"{d}/ps.csv", delimiter=",", names=True, dtype=None, encoding="utf-8")
s = np.genfromtxt(f"{d}/s.csv", delimiter=",", names=True, dtype=None, encoding="utf-8")
raw = np.genfromtxt(f"{d}/a.csv", delimiter=",", names=True, dtype=None, encoding="utf-8")
assert ps.dtype.names == ("channel", "edge", "time_ps"), ps.dtype.names
assert s.dtype.names == ("channel", "edge", "time_s"), s.dtype.names
assert raw.dtype.names == ("channel", "edge", "time"), raw.dtype.names
assert len(ps) == len(raw) > 100 and set(np.unique(ps["edge"])) == {"R", "F"}
# Picoseconds are the raw unit (3.90625 ps) rounded; seconds are exact.
assert np.array_equal(ps["time_ps"], np.floor(raw["time"].astype(np.float64) * 3.90625 + 0.5))
assert np.allclose(s["time_s"], raw["time"] * 3.90625e-12, rtol=1e-15, atol=0)

cut = np.genfromtxt(f"{d}/cut.csv", delimiter=",", names=True, dtype=None, encoding="utf-8")
t0 = raw["time"][0]
inside = (raw["time"] - t0 >= np.ceil(50e-3 / 3.90625e-12)) & \
         (raw["time"] - t0 < np.ceil(120e-3 / 3.90625e-12))
assert len(cut) == np.count_nonzero(inside) > 0
assert np.array_equal(cut["time_ps"], ps["time_ps"][inside])
print("check_recordings: ok")
