"""Every measurement's result names its fields as the library declares them: the attributes of
Python's Data, the keys of the tool's --json and the columns of its --csv. The names Python
used before still answer, with a DeprecationWarning."""

import csv
import io
import json
import os
import re
import subprocess
import warnings

import numpy as np
import pytest

from tdc import measure

TOOL = os.environ.get("TDC_TOOL")
UNIT = 1e-12

# Each measurement made on a pushed stream (channels 1-7 carry the tags below).
PYTHON = {
    "countrate": lambda s: measure.CountRate(s, [1, 2]),
    "counttrace": lambda s: measure.CountTrace(s, [1, 2], 1e-6, 4),
    "coincidences": lambda s: measure.Coincidences(s, [[1, 2]], 1e-9),
    "correlation": lambda s: measure.Correlation(s, 1, 2, 10e-9, 1e-9),
    "lifetime": lambda s: measure.StartStop(s, 1, 2, 1e-9, 10),
    "multitau": lambda s: measure.MultiTau(s, 1, 2, 1e-6),
    "markers": lambda s: measure.MarkerCounts(s, [1], 3, 4),
    "flim": lambda s: measure.FlimImage(s, 3, 4, 5, 1, 6, (4, 4), histogram_bins=4,
                                             histogram_bin_width=1e-9),
    "stability": lambda s: measure.FrequencyStability(s, 7, 1e-6),
    "hist2d": lambda s: measure.Histogram2D(s, 1, 2, 3, 1e-9, 4, 1e-9, 4),
    "timediff": lambda s: measure.TimeDifferences(s, 1, 2, 3, 1e-9, 4, 2),
    "loglifetime": lambda s: measure.LogStartStop(s, 1, 2, 1e-9, 1e-6, 4),
    "logcorrelation": lambda s: measure.LogCorrelation(s, 1, 2, 1e-9, 1e-6, 4),
    "decayfit": lambda s: measure.StartStop(s, 1, 2, 100e-9, 100),  # its fit()
}

# The tool's command line of each measurement on the virtual instrument, and the channels whose
# CSV columns are one per channel.
TOOL_ARGS = {
    "countrate": (["countrate", "1", "2"], []),
    "counttrace": (["counttrace", "1", "2"], [1, 2]),
    "coincidences": (["coincidences", "1,2", "--window", "1ns"], []),
    "correlation": (["correlation", "1", "2", "--range", "10ns"], []),
    "lifetime": (["lifetime", "0", "1"], []),
    "multitau": (["multitau", "1", "2", "--max-lag", "1us"], []),
    "markers": (["markers", "1", "2", "--begin", "3", "--window", "1us"], [1, 2]),
    "flim": (["flim"], []),
    "stability": (["stability", "0", "--period", "12.5ns"], []),
    "hist2d": (["hist2d", "0", "1", "2"], []),
    "timediff": (["timediff", "0", "1", "2"], []),
    "loglifetime": (["lifetime", "0", "1", "--log-bins", "4"], []),
    "decayfit": (["lifetime", "0", "1", "--fit", "1"], []),
    "logcorrelation": (["correlation", "1", "2", "--log-bins", "4"], []),
}


def declared(measurement, where):
    groups = [measurement] if measurement == "decayfit" else ["common", measurement]
    return [f for m in groups for f in measure.result_fields(m) if getattr(f, where)]


def pushed_tags():
    rng = np.random.default_rng(7)
    t = np.sort(rng.integers(0, 20_000_000, 4000))
    ch = rng.integers(1, 8, t.size).astype(np.uint8)
    return ch, t.astype(np.int64)


def test_the_table_names_each_field_once_per_interface_with_a_unit_suffix():
    fields = measure.result_fields()
    assert set(fields) == {"common", *PYTHON}
    for m, rows in fields.items():
        for where in ("json", "python", "csv"):
            names = [f.name for f in rows if getattr(f, where)]
            assert len(names) == len(set(names)), (m, where, names)
        for f in rows:
            assert f.description, (m, f.name)
            # A time is in seconds and says so.
            assert (f.unit == "s") == f.name.endswith("_s"), (m, f.name, f.unit)
            assert f.formerly != f.name


@pytest.mark.parametrize("measurement", sorted(PYTHON))
def test_python_results_have_the_declared_fields(measurement):
    stream = measure.TagStream(UNIT)
    m = PYTHON[measurement](stream)
    ch, t = pushed_tags()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # what the tags make of markers does not matter here
        stream.push(ch, t)
        stream.flush()
    d = m.fit() if measurement == "decayfit" else m.data()
    got = {k for k in vars(d) if k[0] != "_" and k != "times"}
    assert got == {f.name for f in declared(measurement, "python")}


def run_tool(args, out):
    r = subprocess.run([TOOL, "measure", *args, "--sim", "--time", "20ms", *out],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return r.stdout


@pytest.mark.skipif(not TOOL or not os.access(TOOL, os.X_OK), reason="the tdc tool is not built")
@pytest.mark.parametrize("measurement", sorted(TOOL_ARGS))
def test_the_tools_json_and_csv_have_the_declared_fields(measurement):
    args, per_channel = TOOL_ARGS[measurement]
    result = json.loads(run_tool(args, ["--json"]))
    keys = set(result["fit"] if measurement == "decayfit" else result)
    fields = declared(measurement, "json")
    assert {f.name for f in fields if not f.optional} <= keys
    assert keys <= {f.name for f in fields}

    if measurement == "decayfit":
        # A fit made, or the reason for none.
        assert keys == {"refused"} or keys == {f.name for f in fields} - {"refused"}
        return
    header = next(csv.reader(io.StringIO(run_tool(args, ["--csv", "-"]))))
    columns = []
    for f in declared(measurement, "csv"):
        if "{channel}" in f.name:
            columns += [f.name.replace("{channel}", str(c)) for c in per_channel]
        else:
            columns.append(f.name)
    assert header == columns


def test_the_former_python_names_answer_with_a_deprecation_warning():
    stream = measure.TagStream(UNIT)
    multitau = measure.MultiTau(stream, 1, 2, 1e-6)
    corr = measure.Correlation(stream, 1, 2, 10e-9, 1e-9)
    life = PYTHON["decayfit"](stream)
    ch, t = pushed_tags()
    stream.push(ch, t)
    stream.flush()
    cases = [(corr.data(), "edges", "bin_edges_s"), (corr.data(), "duration", "duration_s"),
             (corr.data(), "lost_time", "lost_time_s"), (multitau.data(), "lags", "lag_s"),
             (multitau.data(), "widths", "bin_width_s"), (life.fit(), "taus", "tau_s"),
             (life.fit(), "start", "from_s")]
    for d, old, new in cases:
        with pytest.warns(DeprecationWarning, match=re.escape(f"use Data.{new}")):
            assert getattr(d, old) is getattr(d, new)
    # The bin centres are still made from the edges; a name never used is still an error.
    d = corr.data()
    assert np.allclose(d.times, (d.bin_edges_s[:-1] + d.bin_edges_s[1:]) / 2)
    with pytest.raises(AttributeError):
        d.lags


# The C getters of each measurement's results and the measurements whose fields they give
# (None: every measurement's, for the getters of any measurement).
C_GETTERS = {
    "tdc_startstop_starts": ["lifetime", "loglifetime"],
    "tdc_fit_decay": ["decayfit"],
    "tdc_multitau_lags": ["multitau"],
    "tdc_markercounts_windows": ["markers"],
    "tdc_flim_mean_arrival": ["flim"],
    "tdc_flim_histograms": ["flim"],
    "tdc_flim_frame_counts": ["flim"],
    "tdc_stability_deviations": ["stability"],
    "tdc_stability_traces": ["stability"],
    "tdc_stability_period": ["stability"],
    "tdc_hist2d_starts": ["hist2d"],
    "tdc_timediff_rows": ["timediff"],
    "tdc_measurement_status": None,
    "tdc_measurement_losses": ["common"],
    "tdc_measurement_bin_width": None,
    "tdc_measurement_counts": None,
    "tdc_measurement_edges": ["correlation", "lifetime", "counttrace", "timediff", "hist2d", "flim",
                              "loglifetime", "logcorrelation"],
    "tdc_correlation_g2": ["correlation", "logcorrelation"],
    "tdc_measurement_note": None,
}
# Outputs that are no result field: array sizes, text buffers, the measurement's state.
C_NOT_FIELDS = {"count", "needed", "buffer", "running"}
C_HEADER = os.path.join(os.path.dirname(__file__), "..", "..", "c", "tdc_c_measure.h")


def c_outputs(header, function):
    """The names of the parameters `function` writes (pointers to what is not const)."""
    m = re.search(r"TDC_C_API tdc_status " + function + r"\(([^)]*)\)", header)
    assert m, function
    params = [p.strip() for p in m.group(1).split(",")]
    return [re.split(r"[\s*]+", p)[-1] for p in params
            if "*" in p and not p.startswith("const") and "tdc_measurement" not in p]


def test_the_c_getters_name_their_outputs_after_the_declared_fields():
    with open(C_HEADER) as f:
        header = f.read()
    # Every getter of the header is in the table above.
    getters = set(re.findall(r"\b(tdc_\w+)\(const tdc_measurement\* measurement", header))
    assert getters <= set(C_GETTERS), getters - set(C_GETTERS)
    fields = measure.result_fields()
    undeclared = {}
    for function, measurements in C_GETTERS.items():
        names = {f.name for m in (measurements or fields) for f in fields[m]}
        outputs = c_outputs(header, function)
        assert outputs, function
        if set(outputs) - C_NOT_FIELDS - names:
            undeclared[function] = sorted(set(outputs) - C_NOT_FIELDS - names)
    assert undeclared == {}
