"""Physics of the virtual instrument's lifetime and antibunching presets, measured through the
tool. Tolerances follow from the counts of each run: the fit's own errors for the decay
constants, the Poisson spread of the counts near zero delay for g2(0).

The presets run at a quarter of real time, so that the simulated instrument slows its clock
rather than overflowing when the host is slow (sanitizer builds, a loaded machine): an overflow
drops tags in blocks and would bend both measurements. A last run overflows on purpose (a link
too slow for the tags) and checks that g(2) leaves the time lost out of its normalisation.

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

# The same source through an instrument whose link carries only about two thirds of the tags:
# packets of tags are dropped whole, every channel at once, as a FIFO overflows, and the
# instrument counts them as lost. The measurement leaves the time they stand for out of its
# normalisation: far from zero g(2) stays 1 (with that time counted, 1 / (1 - lost share)).
with open(description("antibunching")) as f:
    lossy = json.load(f)
for m in lossy["modules"]:
    if m.get("type") == "ttm":
        m.setdefault("registers", {})["0x380"] = 1_400_000  # link capacity, words per second
path = f"{work}/physics_antibunching_lossy.json"
with open(path, "w") as f:
    json.dump(lossy, f)
run = subprocess.run([tool, "--sim", path, "measure", "correlation", "1", "2", "--range", "50ns",
                      "--bin-width", "400ps", "--time", "2s", "--json"],
                     capture_output=True, text=True, timeout=100)
assert run.returncode == 0, run.stderr
assert "lost" in run.stderr, run.stderr
d = json.loads(run.stdout)
lost, kept = d["lost_tags"], d["counts_a"] + d["counts_b"]
assert lost > kept / 10 and not d["lost_time_exact"], (lost, kept, d["lost_time_exact"])
assert 0 < d["lost_time_s"] < d["duration_s"], (d["lost_time_s"], d["duration_s"])
counts, g2, edges = d["counts"], d["g2"], d["bin_edges_s"]
far = [i for i in range(len(counts)) if abs(edges[i]) > 40e-9 and g2[i] > 0]
pairs = sum(counts[i] for i in far)
mean = pairs / sum(counts[i] / g2[i] for i in far)
# Poisson spreads of the pairs, the singles and the lost share of the tags, 5 sigma.
tol = 5 * math.sqrt(1 / pairs + 1 / d["counts_a"] + 1 / d["counts_b"] + 1 / lost + 1 / kept)
assert abs(mean - 1) <= tol, f"g2 far from zero {mean:.4f} +- {tol:.4f} with {lost} tags lost"
print(f"antibunching with losses: {lost} tags lost ({d['lost_time_s']:.3f} s), g2 far from "
      f"zero {mean:.4f} +- {tol:.4f}")

# The text says it too, after the result.
run = subprocess.run([tool, "--sim", path, "measure", "countrate", "1", "2", "--time", "1s"],
                     capture_output=True, text=True, timeout=100)
assert run.returncode == 0, run.stderr
said = [line for line in run.stdout.splitlines() if line.startswith("Lost ")]
assert len(said) == 1 and "tags by the instrument" in said[0] and "left out" in said[0], run.stdout
print(said[0])
