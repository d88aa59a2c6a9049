"""Physics of the virtual instrument's lifetime and antibunching presets, measured through the
tool. Tolerances follow from the counts of each run: the fit's own errors for the decay
constants, the Poisson spread of the counts near zero delay for g2(0).

The presets run at a quarter of real time, so that the simulated instrument slows its clock
rather than overflowing when the host is slow (sanitizer builds, a loaded machine): an overflow
drops tags in blocks and would bend both measurements.

usage: check_physics.py TOOL WORKDIR"""

import json
import math
import subprocess
import sys

tool, work = sys.argv[1], sys.argv[2]


def description(preset):
    text = subprocess.run([tool, "sim", "show", preset], check=True, capture_output=True,
                          text=True).stdout
    d = json.loads(text)
    d["time_scale"] = 0.25
    path = f"{work}/physics_{preset}.json"
    with open(path, "w") as f:
        json.dump(d, f)
    return path


def measure(preset, *args):
    run = subprocess.run([tool, "--sim", description(preset), "measure", *args, "--json"],
                         capture_output=True, text=True, timeout=100)
    assert run.returncode == 0, run.stderr
    assert "lost" not in run.stderr, run.stderr
    return json.loads(run.stdout)


# Two decay components, 0.8 ns and 3.2 ns.
d = measure("lifetime", "lifetime", "0", "1", "--range", "25ns", "--bin-width", "15.625ps",
            "--fit", "2", "--time", "2s")
assert d["stops"] >= 5000, f"too few stops to check a fit: {d['stops']}"
fit = d["fit"]
assert fit["converged"], fit
taus = sorted((c["tau_s"], c["tau_error_s"]) for c in fit["components"])
for (tau, err), truth in zip(taus, (800e-12, 3200e-12)):
    assert err > 0 and abs(tau - truth) <= 5 * err, f"tau {tau} +- {err}, configured {truth}"
print(f"lifetime: {d['stops']} stops, taus {[t for t, _ in taus]}")

# Single-photon source: g2(0) = 0.1, recovering with 10 ns. Averaged over the bins next to
# zero (+-400 ps, detector jitter of 40 ps on each side) the expected value is
# 1 - 0.9 * <exp(-|t| / 10 ns)>, about 0.118 for bins of 400 ps.
d = measure("antibunching", "correlation", "1", "2", "--range", "50ns", "--bin-width", "400ps",
            "--time", "2s")
counts, g2, edges = d["counts"], d["g2"], d["bin_edges_s"]
# Counts per bin at g2 = 1, from the bins far from zero where the source is uncorrelated.
far = [i for i in range(len(counts)) if abs(edges[i]) > 40e-9 and g2[i] > 0]
norm = sum(counts[i] / g2[i] for i in far) / len(far)
near = [i for i in range(len(counts)) if edges[i] >= -400e-12 and edges[i + 1] <= 400e-12]
assert near, "no bins next to zero delay"
expected = 0.0
for i in near:
    lo, hi = edges[i], edges[i + 1]
    # Mean of exp(-|t|/T) over the bin, both ends on the same side of zero.
    t = 10e-9
    mean = t * abs(math.exp(-abs(hi) / t) - math.exp(-abs(lo) / t)) / (hi - lo)
    expected += norm * (1 - 0.9 * mean)
observed = sum(counts[i] for i in near)
sigma = math.sqrt(max(expected, 1.0))
assert norm * len(near) >= 100, f"too few pairs to see the dip: {norm:.1f} per bin"
assert abs(observed - expected) <= 5 * sigma + 1, (
    f"{observed} pairs next to zero, expected {expected:.1f} +- {sigma:.1f}")
print(f"antibunching: {observed} pairs next to zero, expected {expected:.1f} +- {sigma:.1f}")
