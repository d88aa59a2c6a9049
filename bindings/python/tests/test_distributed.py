"""Measurements split by time over a local Dask cluster of two worker processes give the result
of one pass over the recording: counts bit for bit, normalisations to the last ulp."""

import os
import warnings

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import tdc  # noqa: E402
from tdc import distributed as tdist  # noqa: E402
from tdc import measure  # noqa: E402

# The files made here end without the final header of a finished acquisition.
pytestmark = pytest.mark.filterwarnings("ignore:.*has no final header:RuntimeWarning")

UNIT = 4000e-12 / 1024  # 4 ns clock, 10 fine bits
SLICES = 7
FIRST, LAST = 1000, 1000 + 7 * 3_000_000 - 1  # the recording's earliest and latest tag


def write_ttm(path, index, channels, times, lost=None):
    """A binary time-tag file; with `lost`, the final header of a finished acquisition that
    says the instrument lost that many tags."""
    header = np.array([0x69B58C9FF09A8CE2, 10, 1700000000000, index, 4000000, 0, 10, 8,
                       0 if lost is None else 1, 2**64 - 1 if lost is None else lost],
                      dtype="<u8")
    rec = np.zeros(len(times), dtype=np.dtype([("b", "u1"), ("t", "<u8")]))
    rec["b"] = np.asarray(channels, "u1")
    rec["t"] = times
    with open(path, "wb") as f:
        f.write(header.tobytes())
        f.write(rec.tobytes())


def make_recording(directory, files=3, seed=43, lost=None):
    """About 3 x 10^5 tags on channels 0-3 over `files` files: channel 0 a pulsed source, 1 and
    2 photons (half of 1's within 40 ticks of a channel 0 tag, 2 often 7 ticks after 1), 3 at
    random; and at every slice boundary pairs placed on it exactly: tags on the boundary, one
    tick before it, and both tags of a pair on it."""
    rng = np.random.default_rng(seed)
    span = LAST + 1 - FIRST
    t0 = np.arange(FIRST, LAST, 250, dtype=np.int64)
    t1 = np.concatenate([rng.choice(t0, 40_000) + rng.integers(0, 40, 40_000),
                         rng.integers(FIRST, LAST, 40_000)])
    t2 = np.concatenate([rng.choice(t1, 30_000) + 7, rng.integers(FIRST, LAST, 20_000)])
    t3 = rng.integers(FIRST, LAST, 60_000)
    edge = []
    for lo, _ in tdist.slice_bounds(FIRST, LAST, SLICES)[1:]:
        for dt, ch in ((0, 0), (0, 1), (0, 2), (0, 3), (-1, 0), (-1, 1), (-5, 2), (3, 3),
                       (-20, 0), (20, 1)):
            edge.append((lo + dt, ch))
    te = np.array([t for t, _ in edge], np.int64)
    ce = np.array([c for _, c in edge], np.uint8)
    times = np.concatenate([t0, t1, t2, t3, te, [FIRST, LAST]])
    chans = np.concatenate([np.zeros(len(t0), "u1"), np.ones(len(t1), "u1"),
                            np.full(len(t2), 2, "u1"), np.full(len(t3), 3, "u1"), ce,
                            np.array([3, 3], "u1")])
    keep = (times >= FIRST) & (times <= LAST)
    times, chans = times[keep], chans[keep]
    order = np.argsort(times, kind="stable")
    times, chans = times[order].astype("u8"), chans[order]
    paths = []
    cuts = np.searchsorted(times, [FIRST + k * span // files for k in range(1, files)])
    for i, (t, c) in enumerate(zip(np.split(times, cuts), np.split(chans, cuts))):
        p = directory / f"run_{i:03d}.ttm"
        write_ttm(p, i, c, t, lost if i == files - 1 else None)
        paths.append(str(p))
    return paths


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                       dashboard_address=":0")
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    d = tmp_path_factory.mktemp("recording")
    make_recording(d)
    return str(d / "run_{:03d}.ttm")


@pytest.fixture(scope="module")
def recording_with_losses(tmp_path_factory):
    d = tmp_path_factory.mktemp("lossy")
    make_recording(d, lost=12_345)
    return str(d / "run_{:03d}.ttm")


def one_pass(files, cls, args, kwargs):
    stream = measure.TagStream.replay(files)
    m = cls(stream, *args, **kwargs)
    stream.run()
    return m.data()


CASES = [
    ("countrate", measure.CountRate, ([0, 1, 2, 3],), {}),
    ("coincidences", measure.Coincidences, (),
     {"groups": [(0, 1), (1, 2, 3), (1, 2)], "window": 30 * UNIT}),
    ("correlation", measure.Correlation, (), {"a": 1, "b": 2, "range": 300 * UNIT,
                                              "bin_width": 3 * UNIT}),
    ("correlation_same_channel", measure.Correlation, (), {"a": 3, "b": 3, "range": 2000 * UNIT,
                                                           "bin_width": 50 * UNIT}),
    ("startstop_multi", measure.StartStop, (0, 1), {"bin_width": UNIT, "range": 600 * UNIT}),
    ("startstop_single", measure.StartStop, (0, 2),
     {"bin_width": 2 * UNIT, "range": 400 * UNIT, "mode": "single"}),
    ("logstartstop", measure.LogStartStop, (0, 1), {"first": 2 * UNIT, "last": 3000 * UNIT,
                                                    "bins": 30}),
    ("logcorrelation", measure.LogCorrelation, (1, 2), {"first": 3 * UNIT, "last": 900 * UNIT,
                                                        "bins": 20}),
    # 4000 of the recording's 2101 bins of 10^4 ticks: the whole trace; 500: its newest.
    ("counttrace_all", measure.CountTrace, ([0, 1, 3],), {"bin_width": 10_000 * UNIT,
                                                           "bins": 4000}),
    ("counttrace_newest", measure.CountTrace, ([1, 2],), {"bin_width": 10_000 * UNIT,
                                                          "bins": 500}),
    ("markers_between", measure.MarkerCounts, ([1, 2], 0, 3), {}),
    ("markers_back_to_back", measure.MarkerCounts, ([1, 2, 0], 3, 3), {"max_windows": 5000}),
    ("histogram2d", measure.Histogram2D, (0, 1, 2),
     {"x_bin_width": 2 * UNIT, "x_bins": 30, "y_bin_width": 3 * UNIT, "y_bins": 40}),
]


def assert_same(got, want):
    for name, value in vars(want).items():
        if name.startswith("_"):
            continue
        other = getattr(got, name)
        if isinstance(value, np.ndarray):
            assert np.array_equal(other, value, equal_nan=value.dtype.kind == "f"), name
            assert other.dtype == value.dtype, name
        else:
            assert other == value, name


@pytest.mark.parametrize("name,cls,args,kwargs", CASES, ids=[c[0] for c in CASES])
def test_split_over_two_workers_equals_one_pass(client, recording, name, cls, args, kwargs):
    want = one_pass(recording, cls, args, kwargs)
    got = tdist.run(recording, cls, *args, client=client, slices=SLICES, **kwargs)
    assert got.slices == SLICES
    assert_same(got, want)
    # Ten times as many slices (many without a tag of some channel) add up the same.
    assert_same(tdist.run(recording, cls, *args, client=client, slices=70, **kwargs), want)


def test_a_photon_hdf5_recording_splits_the_same(client, recording, tmp_path):
    h5py = pytest.importorskip("h5py")
    tags = tdc.read_recording(recording, unit="raw")
    path = tmp_path / "run.h5"
    with h5py.File(path, "w") as f:
        f.attrs["format_name"] = np.bytes_("Photon-HDF5")
        f["photon_data/timestamps"] = tags["time"].astype("i8")
        f["photon_data/detectors"] = tags["channel"]
        f["photon_data/timestamps_specs/timestamps_unit"] = UNIT
    kwargs = {"a": 1, "b": 2, "range": 300 * UNIT, "bin_width": 3 * UNIT}
    want = one_pass(recording, measure.Correlation, (), kwargs)
    got = tdist.run(str(path), measure.Correlation, client=client, slices=SLICES, **kwargs)
    assert_same(got, want)


def test_a_cluster_by_address_gives_the_same(client, recording):
    kwargs = {"groups": [(1, 2)], "window": 30 * UNIT}
    want = one_pass(recording, measure.Coincidences, (), kwargs)
    got = tdist.run(recording, measure.Coincidences, scheduler=client.scheduler.address,
                    **kwargs)
    assert got.slices == 8  # four for each worker's thread
    assert_same(got, want)
    assert len(client.nthreads()) == 2  # the cluster is left running


def test_lifetime_fit_is_made_once_on_the_merged_histogram(client, recording):
    kwargs = {"bin_width": UNIT, "range": 600 * UNIT}
    want = one_pass(recording, measure.StartStop, (0, 1), kwargs)
    got = tdist.run(recording, measure.StartStop, 0, 1, client=client, slices=SLICES, fit=1,
                    **kwargs)
    assert got.fit.tau_s == measure.fit_decay(want.counts, want.bin_edges_s, 1).tau_s


@pytest.mark.parametrize("cls,why", [
    (measure.MultiTau, "count twice"), (measure.TimeDifferences, "sweep"),
    (measure.FlimImage, "quotients of sums"),
    (measure.FrequencyStability, "whole series"), (measure.Tags, "tags themselves"),
])
def test_a_measurement_that_cannot_be_split_exactly_is_refused_with_the_reason(
        recording, cls, why):
    with pytest.raises(ValueError, match=f"{cls.__name__} cannot be split by time exactly: "
                                         f".*{why}"):
        tdist.run(recording, cls, client=object())
    with pytest.raises(ValueError, match="fixed length cannot be split .* depends on every "
                                         "window before it"):
        tdist.run(recording, measure.MarkerCounts, [1], 0, length=1e-6, client=object())


class _KillOnce(distributed.WorkerPlugin):
    """Ends its worker's process when a slice starts on it, once over the cluster (the first
    worker to make the marker file)."""

    def __init__(self, marker):
        self.marker = marker

    def transition(self, key, start, finish, **kwargs):
        if finish == "executing" and "_slice" in str(key):
            try:
                fd = os.open(self.marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
            except FileExistsError:
                return
            os.close(fd)
            os._exit(1)


def test_a_worker_killed_mid_computation_is_replaced_and_the_result_still_exact(
        recording, tmp_path):
    kwargs = {"a": 1, "b": 2, "range": 300 * UNIT, "bin_width": 3 * UNIT}
    want = one_pass(recording, measure.Correlation, (), kwargs)
    marker = tmp_path / "killed"
    cluster = distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                       dashboard_address=":0")
    with cluster, distributed.Client(cluster) as c:
        c.register_worker_plugin(_KillOnce(str(marker)), name="kill-once")
        got = tdist.run(recording, measure.Correlation, client=c, slices=SLICES, **kwargs)
    assert marker.exists()  # a worker did die
    assert_same(got, want)


class _SpoilOnce(distributed.WorkerPlugin):
    """Cuts the end off a file when the first slice starts: the recording changes under the
    running computation."""

    def __init__(self, path):
        self.path = path

    def transition(self, key, start, finish, **kwargs):
        if finish == "executing" and "_slice" in str(key) and os.path.exists(self.path):
            try:
                fd = os.open(self.path + ".spoilt", os.O_CREAT | os.O_EXCL | os.O_WRONLY)
            except FileExistsError:
                return
            os.close(fd)
            os.truncate(self.path, os.path.getsize(self.path) - 4)


@pytest.mark.parametrize("fault,error,said", [
    ("missing", FileNotFoundError, ""),
    ("truncated", ValueError, "ends inside a record"),
    ("unreadable", PermissionError, ""),
    ("truncated while running", RuntimeError, "changed while the recording was measured"),
])
def test_a_bad_file_of_the_series_stops_the_computation_naming_it(tmp_path, fault, error, said):
    if fault == "unreadable" and os.geteuid() == 0:
        pytest.skip("root reads every file")
    bad = make_recording(tmp_path)[1]
    if fault == "missing":
        os.remove(bad)
    elif fault == "truncated":
        os.truncate(bad, os.path.getsize(bad) - 4)
    elif fault == "unreadable":
        os.chmod(bad, 0)
    cluster = distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                       dashboard_address=":0")
    with cluster, distributed.Client(cluster) as c:
        if fault == "truncated while running":
            c.register_worker_plugin(_SpoilOnce(bad), name="spoil-once")
        with pytest.raises(error, match=said) as e:
            tdist.run(str(tmp_path / "run_{:03d}.ttm"), measure.CountRate, [0, 1], client=c,
                      slices=SLICES, retries=0)
    assert os.path.basename(bad) in str(e.value)


def test_a_stale_index_is_rebuilt_first_and_the_result_exact(client, tmp_path):
    paths = make_recording(tmp_path)
    pattern = str(tmp_path / "run_{:03d}.ttm")
    tdc.Recording(pattern)  # writes the index beside the first file
    # The middle file is written again without every tenth tag: the index no longer matches.
    tags = tdc.read_recording(paths[1], unit="raw")
    keep = np.arange(len(tags)) % 10 != 0
    write_ttm(paths[1], 1, tags["channel"][keep], tags["time"][keep])
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        got = tdist.run(pattern, measure.CountRate, [0, 1, 2, 3], client=client,
                        slices=SLICES)
    assert any("index" in str(w.message) for w in said)
    assert_same(got, one_pass(pattern, measure.CountRate, ([0, 1, 2, 3],), {}))


TOOL = os.environ.get("TDC_TOOL")


@pytest.mark.skipif(not TOOL, reason="the tool is not built")
@pytest.mark.parametrize("tool_args,cls,args,kwargs", [
    (["correlation", "1", "2", "--range", "300ns", "--bin-width", "1ns"], measure.Correlation,
     (), {"a": 1, "b": 2, "range": 300e-9, "bin_width": 1e-9}),
    (["hist2d", "0", "1", "2", "--bin-width", "1ns", "--bins", "40"], measure.Histogram2D,
     (0, 1, 2, 1e-9, 40, 1e-9, 40), {}),
    (["markers", "1", "2", "--begin", "0", "--end", "3"], measure.MarkerCounts,
     ([1, 2], 0, 3), {}),
], ids=["correlation", "hist2d", "markers"])
def test_the_tool_measures_a_recording_on_a_cluster_by_address(client, recording, tool_args,
                                                                cls, args, kwargs):
    import json
    import subprocess
    import sys

    env = dict(os.environ, TDC_PYTHON=sys.executable)
    files = tdc.Recording(recording).files
    cmd = [TOOL, "measure", *tool_args, "--json", "--scheduler", client.scheduler.address,
           "--from", *files]
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    want = one_pass(recording, cls, args, kwargs)
    assert got["counts"] == want.counts.tolist()
    refused = subprocess.run([c for c in cmd if c != "--json"], env=env, capture_output=True,
                             text=True, timeout=60)
    assert refused.returncode == 2
    assert "--scheduler: the result comes as JSON: add --json" in refused.stderr


@pytest.mark.parametrize("name,cls,args,kwargs",
                         [c for c in CASES if c[0] in ("countrate", "correlation",
                                                       "startstop_multi", "counttrace_newest")],
                         ids=lambda c: c if isinstance(c, str) else "")
def test_the_recordings_losses_are_carried_into_the_merged_result(
        client, recording_with_losses, name, cls, args, kwargs):
    """The lost count of the final header reaches the merged result, and the rates and g(2)
    are taken over the time less the losses, as one pass takes them."""
    want = one_pass(recording_with_losses, cls, args, kwargs)
    assert want.lost_tags == 12_345 and want.lost_time_s > 0 and not want.lost_time_exact
    got = tdist.run(recording_with_losses, cls, *args, client=client, slices=SLICES, **kwargs)
    assert_same(got, want)
