"""The page of `tdc web --sim` in headless Chromium (Selenium): it loads without console errors,
shows channel 1's rate, sets channel 3's threshold, shows the correlated pair's histogram peak,
records time tags that `tdc convert` reads, and a screenshot of every view is saved.
Usage: test_browser.py TDC WORKDIR"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from webtest import Tool

TDC, WORK = sys.argv[1], sys.argv[2]
os.makedirs(WORK, exist_ok=True)
SHOTS = os.path.join(WORK, "screenshots")
os.makedirs(SHOTS, exist_ok=True)
RECORDINGS = tempfile.mkdtemp(prefix="recordings-", dir=WORK)
PROFILE = tempfile.mkdtemp(prefix="chromium-", dir=WORK)  # a fresh profile every run
CH1_RATE = 100000.0   # channel 1 of the default virtual instrument
PAIR_DELAY = 5e-9     # channel 2 follows channel 1 after 5 ns

failures = []


def check(cond, what):
    print(("ok    " if cond else "FAIL  ") + what, flush=True)
    if not cond:
        failures.append(what)


def browser():
    o = webdriver.ChromeOptions()
    o.binary_location = "/usr/bin/chromium"
    for a in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-dev-shm-usage", "--window-size=1280,900",
              "--user-data-dir=" + PROFILE):
        o.add_argument(a)
    o.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)


def view(d, name):
    d.find_element(By.CSS_SELECTOR, 'nav button[data-view="%s"]' % name).click()
    time.sleep(0.3)  # one repaint of the charts at their new size


def shot(d, name):
    d.save_screenshot(os.path.join(SHOTS, "web-%s.png" % name))


def until(d, what, timeout, condition):
    try:
        return WebDriverWait(d, timeout, poll_frequency=0.1).until(lambda _: condition())
    except Exception:
        check(False, what + " (timed out after %g s)" % timeout)
        return None


def value(d, element_id):
    v = d.find_element(By.ID, element_id).get_attribute("data-value")
    return float(v) if v not in (None, "") else None


tool = Tool(TDC, "--listen", "127.0.0.1:0", "--data-dir", RECORDINGS)
d = browser()
try:
    d.get(tool.url)
    until(d, "the page connects", 10,
          lambda: d.find_element(By.ID, "conn").text == "connected")
    # Rates: channel 1 within 10 % of its rate within 3 s of the page connecting.
    start = time.monotonic()
    got = until(d, "channel 1 at %g/s within 10 %% within 3 s" % CH1_RATE, 3,
                lambda: abs((value(d, "rate-1") or 0) - CH1_RATE) <= 0.1 * CH1_RATE)
    if got:
        check(True, "rates: channel 1 at %.0f/s after %.1f s" % (value(d, "rate-1"),
                                                                 time.monotonic() - start))
    d.find_element(By.ID, "rates-log").click()  # SYNC at 1 M/s beside the detectors
    time.sleep(2.0)  # a longer trace for the screenshot
    shot(d, "rates")

    # Channels: channel 3's threshold typed on the page reaches the instrument; the page shows
    # the value the DAC could set.
    view(d, "channels")
    field = d.find_element(By.ID, "thr-3")
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys("0.2345", Keys.TAB)
    until(d, "the page shows channel 3's new threshold", 5,
          lambda: abs((value(d, "thr-applied-3") or 0) - 0.2345) < 0.01)
    shown = value(d, "thr-applied-3")
    inst = tool.ok("get_channel", channel=3)["threshold_v"]
    check(shown is not None and abs(inst - 0.2345) < 0.01,
          "channels: the instrument's threshold of channel 3 is %.6f V" % inst)
    check(shown == inst, "channels: the page shows the instrument's value %.6f V" % inst)
    check(d.find_element(By.ID, "thr-applied-3").text == "%.4f V" % inst,
          "channels: shown as '%s'" % d.find_element(By.ID, "thr-applied-3").text)
    shot(d, "channels")

    # Histogram: 1 -> 2 peaks at the pair's delay.
    view(d, "histogram")
    d.find_element(By.ID, "hist-start").click()
    until(d, "a histogram peak", 10, lambda: value(d, "hist-peak") is not None)
    time.sleep(1.0)
    peak = value(d, "hist-peak")
    check(peak is not None and abs(peak - PAIR_DELAY) <= 0.2e-9,
          "histogram: peak at %s s (pair delay %g s)" % (peak, PAIR_DELAY))
    check(d.find_element(By.ID, "hist-fwhm").text.endswith("ps"), "histogram: FWHM shown")
    shot(d, "histogram")
    # Export: the histogram as CSV (bin centre, count) and as PNG.
    csv = d.execute_script("return chartCsv('histogram')")
    rows = csv.strip().split("\n")
    check(rows[0] == "time (ns),counts" and len(rows) > 100 and
          max(float(r.split(",")[1]) for r in rows[1:]) > 0,
          "export: the histogram as CSV (%d rows)" % (len(rows) - 1))
    png = d.execute_script("return chartPng('histogram')")
    check(png.startswith("data:image/png;base64,") and len(png) > 1000,
          "export: the histogram as PNG (%d characters)" % len(png))
    d.find_element(By.ID, "hist-stop").click()

    # Correlation: g(2) of 1 and 2 from the time tags peaks at the pair's delay.
    view(d, "correlation")
    d.find_element(By.ID, "corr-start").click()
    until(d, "a correlation peak", 10, lambda: value(d, "corr-peak") is not None)
    time.sleep(1.0)
    peak = value(d, "corr-peak")
    check(peak is not None and abs(peak - PAIR_DELAY) <= 0.3e-9,
          "correlation: g(2) peaks at %s s (pair delay %g s)" % (peak, PAIR_DELAY))
    lost = d.find_element(By.ID, "corr-lost")
    n = lost.get_attribute("data-lost-tags") or ""
    says = lost.text == "no tags lost" if n == "0" else ("lost %s tags" % n) in lost.text
    check(n.isdigit() and says, "correlation: says the tags lost (%s: %r)" % (n, lost.text))
    # g(2)(0) beside the peak, as the tool prints it: the live frame's value, shown rounded.
    zero = value(d, "corr-zero") if d.find_elements(By.ID, "corr-zero") else None
    check(zero is not None and d.find_element(By.ID, "corr-zero").text == "%.3f" % zero,
          "correlation: g(2)(0) shown: %s" % zero)
    shot(d, "correlation")
    d.find_element(By.ID, "corr-stop").click()
    time.sleep(0.5)

    # Recording: files that tdc convert reads.
    view(d, "recording")
    d.find_element(By.ID, "rec-pattern").clear()
    d.find_element(By.ID, "rec-pattern").send_keys("page_{:03d}.ttm")
    d.find_element(By.ID, "rec-channels").send_keys("1,2")
    d.find_element(By.ID, "rec-start").click()
    until(d, "tags recorded", 10,
          lambda: d.find_element(By.ID, "rec-tags").text not in ("-", "0"))
    time.sleep(0.5)
    shot(d, "recording")
    d.find_element(By.ID, "rec-stop").click()
    until(d, "the recording stops", 10,
          lambda: d.find_element(By.ID, "rec-state").text == "stopped")
    files = sorted(glob.glob(os.path.join(RECORDINGS, "page_*.ttm")))
    check(len(files) >= 1, "recording: %d file(s) written" % len(files))
    if files:
        conv = subprocess.run([TDC, "convert", *files, "--out", "-"], capture_output=True,
                              text=True, timeout=60)
        lines = conv.stdout.count("\n")
        check(conv.returncode == 0 and lines > 10,
              "recording: tdc convert reads the files (%d lines, exit %d) %s"
              % (lines, conv.returncode, conv.stderr.strip()))

    view(d, "health")
    until(d, "health readings", 5, lambda: "Temperature" in d.find_element(By.ID, "health").text)
    shot(d, "health")

    errors = [e for e in d.get_log("browser") if e["level"] == "SEVERE"]
    check(not errors, "no console error (%s)" % errors)
    if not failures:
        shutil.rmtree(RECORDINGS)
finally:
    d.quit()
    tool.stop()
    shutil.rmtree(PROFILE, ignore_errors=True)
print("web browser checks: %s" % ("all passed" if not failures else "%d failed" % len(failures)))
sys.exit(1 if failures else 0)
