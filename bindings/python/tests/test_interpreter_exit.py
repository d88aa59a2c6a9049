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
    else:
        stream = measure.TagStream.replay(path, real_time=True, speed=0.01)
    rate = measure.CountRate(stream, [1, 3])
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
