"""The interpreter exits cleanly while another thread is inside a measurement stream's run(),
and a recording made by that stream is complete: every tag the stream measured is in the file,
under a final header."""

import os
import subprocess
import sys
import textwrap

import pytest

# A daemon thread runs the stream; the main thread leaves once tags flow. A hook registered
# before tdc is imported runs after tdc's own exit hook, and reports what the stream measured.
SCRIPT = textwrap.dedent("""
    import atexit, sys, threading
    report = {}
    def measured():
        s = report.get("stream")
        print("measured", s.delivered + s.out_of_order if s else 0, flush=True)
    atexit.register(measured)
    import tdc
    from tdc import measure

    kind, path = sys.argv[1], sys.argv[2]
    if kind == "record":
        inst = tdc.open(sim="current")
        tagger = inst.timetagger()
        threading.Thread(target=tagger.record, args=(path, 600), kwargs={"channels": [1, 3]},
                         daemon=True).start()
        while tagger.captured < 1000:
            threading.Event().wait(0.01)
        print("leaving", flush=True)
        sys.exit(0)
    if kind == "live":
        inst = tdc.open(sim="current")
        stream = measure.TagStream.live(inst, channels=[1, 3], record=path)
    elif kind == "group":
        # Only the stream holds the group.
        stream = tdc.open_group(["sim:current", "sim:current"]).stream(["0:1", "1:3"])
    else:
        stream = measure.TagStream.replay(path, real_time=True, speed=0.01)
    rate = measure.CountRate(stream, [1, 3] if kind != "group" else [1, 11])
    report["stream"] = stream
    threading.Thread(target=stream.run, kwargs={"time": 600}, daemon=True).start()
    while rate.data().counts.sum() < 1000:
        threading.Event().wait(0.01)
    print("leaving", flush=True)
""")


def run_and_exit(kind, path):
    env = dict(os.environ, PYTHONFAULTHANDLER="1")
    done = subprocess.run([sys.executable, "-c", SCRIPT, kind, str(path)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "terminate called" not in done.stderr and "leaving" in done.stdout
    return int(done.stdout.split("measured")[1].split()[0])


def test_a_live_recording_keeps_its_tail_when_the_interpreter_exits(tmp_path):
    import tdc

    path = tmp_path / "live.ttm"
    measured = run_and_exit("live", path)
    with tdc.TimeTagFile(str(path)) as f:
        assert f.header["final"]
        tags = f.read()
    assert len(tags) == measured > 1000


@pytest.mark.parametrize("kind", ["replay"])
def test_a_replay_in_another_thread_ends_cleanly_at_exit(tmp_path, kind):
    import tdc

    path = tmp_path / "source.ttm"
    with tdc.open(sim="current") as inst:
        inst.timetagger().record(str(path), time=0.05, channels=[1, 3])
    assert 1000 < run_and_exit(kind, path)


def test_a_recording_of_another_thread_is_completed_at_exit(tmp_path):
    import tdc

    path = tmp_path / "record.ttm"
    run_and_exit("record", path)
    with tdc.TimeTagFile(str(path)) as f:
        assert f.header["final"]
        assert len(f.read()) == f.record_count > 1000


# Scripts that end while another thread is inside the library: a Photon-HDF5 replay (fed by a
# thread of tdc.measure), a recording being read, tags being pushed (by four threads). `forever`
# runs a step over and over in a daemon thread; the script ends once a first step is done, so
# that the thread is in the middle of another one.
BUSY = textwrap.dedent("""
    import sys, threading
    import numpy as np
    import tdc
    from tdc import measure

    h5, ttm, case = sys.argv[1], sys.argv[2], sys.argv[3]
    once = threading.Event()

    def forever(step):
        def loop():
            while True:
                step()
                once.set()
        threading.Thread(target=loop, daemon=True).start()
        once.wait()

    def replay_run():
        s = measure.TagStream.replay(h5)
        measure.CountRate(s, [1, 2])
        s.run()

    def iterate():
        for _ in tdc.iter_recording(h5, chunk_size=1 << 14):
            pass

    def pusher():
        stream = measure.TagStream(3.90625e-12)
        measure.CountRate(stream, [1, 2])
        measure.Correlation(stream, 1, 2, range=1e-6, bin_width=1e-9)
        batch = 256 * np.arange(1 << 16, dtype="u8")
        channels = (1 + np.arange(batch.size) % 2).astype("u1")
        pushed = [0]

        def push():
            stream.push(channels, pushed[0] + batch)
            pushed[0] += 256 * batch.size
        return push

    if case == "hdf5 replay started":
        s = measure.TagStream.replay(h5)
        rate = measure.CountRate(s, [1, 2])
        s.start()
    elif case == "hdf5 replay in a thread":
        forever(replay_run)
    elif case == "read hdf5 in a thread":
        forever(lambda: tdc.read_recording(h5))
    elif case == "read binary in a thread":
        forever(lambda: tdc.read_recording(ttm))
    elif case == "iterate hdf5 in a thread":
        forever(iterate)
    elif case == "push in threads":
        for _ in range(4):  # one of them at least is in push() most of the time
            forever(pusher())
    print("leaving", flush=True)
""")


@pytest.fixture(scope="module")
def big_recordings(tmp_path_factory):
    """The same 2^20 tags on channels 1 and 2 as a Photon-HDF5 file and a binary one."""
    h5py = pytest.importorskip("h5py")
    import numpy as np

    d = tmp_path_factory.mktemp("busy")
    n = 1 << 20
    ch = (1 + np.arange(n) % 2).astype("u1")
    t = 1000 * np.arange(n, dtype="u8")
    with h5py.File(d / "big.h5", "w") as f:
        f.attrs["format_name"] = np.bytes_("Photon-HDF5")
        f["photon_data/timestamps"] = t.astype("i8")
        f["photon_data/detectors"] = ch
        f["photon_data/timestamps_specs/timestamps_unit"] = 4000e-12 / 1024
    header = np.array([0x69B58C9FF09A8CE2, 10, 1700000000000, 0, 4000000, 0, 10, 8, 0, 2**64 - 1],
                      dtype="<u8")
    rec = np.zeros(n, dtype=np.dtype([("b", "u1"), ("t", "<u8")]))
    rec["b"], rec["t"] = ch | 0x80, t
    (d / "big.ttm").write_bytes(header.tobytes() + rec.tobytes())
    return d / "big.h5", d / "big.ttm"


@pytest.mark.parametrize("case", ["hdf5 replay started", "hdf5 replay in a thread",
                                  "read hdf5 in a thread", "read binary in a thread",
                                  "iterate hdf5 in a thread", "push in threads"])
def test_the_interpreter_exits_cleanly_while_a_thread_is_in_the_library(big_recordings, case):
    h5, ttm = big_recordings
    env = dict(os.environ, PYTHONFAULTHANDLER="1")
    done = subprocess.run([sys.executable, "-c", BUSY, str(h5), str(ttm), case], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "terminate called" not in done.stderr and "leaving" in done.stdout


def test_a_group_stream_in_another_thread_ends_cleanly_at_exit(tmp_path):
    assert run_and_exit("group", tmp_path / "unused") > 1000
