"""Photon-HDF5 files read back through PyTables as the format's own loaders and validator read
them: every node's TITLE is its field's description, every field has its kind (group, scalar,
string, array), the mandatory fields are there and agree with each other.

Usage: check_photon_hdf5.py FILE [--serial SN] [--source ORIGINAL] ...
"""

import argparse
import os
import re
import sys

import numpy as np
import tables

# Photon-HDF5 0.5: each field this software writes, its description and its kind.
FIELDS = {
    "/": ("A file format for photon-counting detector based single-molecule spectroscopy "
          "experiments.", "group"),
    "/acquisition_duration": ("Measurement duration in seconds.", "scalar"),
    "/description": ("A user-defined comment describing the data file.", "string"),
    "/photon_data": ("Group containing arrays of photon-data.", "group"),
    "/photon_data/timestamps": ("Array of photon timestamps. Units specified in timestamps_units "
                                "(defined in timestamps_specs/).", "array"),
    "/photon_data/detectors": ("Array of pixel IDs for each timestamp.", "array"),
    "/photon_data/nanotimes": ("TCSPC photon arrival time (nanotimes). Units and other "
                               "specifications are in nanotimes_specs group.", "array"),
    "/photon_data/timestamps_specs": ("Specifications for timestamps.", "group"),
    "/photon_data/timestamps_specs/timestamps_unit": (
        "Value of 1-unit timestamp-increment in seconds.", "scalar"),
    "/photon_data/nanotimes_specs": ("Group for nanotime-specific data.", "group"),
    "/photon_data/nanotimes_specs/tcspc_unit": (
        "Value of 1-unit nanotime-increment in seconds (TCSPC bin size).", "scalar"),
    "/photon_data/nanotimes_specs/tcspc_num_bins": ("Number of TCSPC bins.", "scalar"),
    "/photon_data/nanotimes_specs/tcspc_range": ("TCSPC full-scale range in seconds.", "scalar"),
    "/photon_data/measurement_specs": (
        "Metadata necessary for interpretation of the particular type of measurement.", "group"),
    "/photon_data/measurement_specs/measurement_type": (
        "Name of the measurement the data represents.", "string"),
    "/photon_data/measurement_specs/laser_repetition_rate": (
        "Repetition rate of the pulsed excitation laser (in Hertz).", "scalar"),
    "/photon_data/measurement_specs/detectors_specs": (
        "Mapping between the pixel IDs and the detection channels.", "group"),
    "/setup": ("Information about the experimental setup.", "group"),
    "/setup/num_pixels": ("Total number of detector pixels.", "scalar"),
    "/setup/num_spots": ('Number of excitation (or detection) "spots" in the sample.', "scalar"),
    "/setup/num_spectral_ch": ("Number of distinct spectral bands which are acquired.", "scalar"),
    "/setup/num_polarization_ch": ("Number of distinct polarization states which are acquired.",
                                   "scalar"),
    "/setup/num_split_ch": ("Number of distinct detection channels detecting the same spectral "
                            "band and polarization. This value is > 1 when using a "
                            "non-polarizing beam splitter.", "scalar"),
    "/setup/modulated_excitation": (
        "True (i.e. 1) if there is any form of excitation modulation of excitation wavelength "
        "(as in us-ALEX or PAX) or polarization. This field is also True for pulse-interleaved "
        "excitation (PIE) or ns-ALEX measurements.", "scalar"),
    "/setup/excitation_alternated": (
        "New in version 0.5. Indicates whether each excitation source is alternated (True, or "
        "1) or not alternated (False, or 0).", "array"),
    "/setup/lifetime": (
        "True (i.e. 1) if the measurement includes a nanotimes array of photon arrival times "
        "with respect to a laser pulse (as in TCSPC measurements).", "scalar"),
    "/setup/excitation_cw": (
        "For each excitation source, this field indicates whether excitation is continuous wave "
        "(CW), True (i.e. 1), or pulsed, False (i.e. 0).", "array"),
    "/setup/laser_repetition_rates": (
        "Repetition rates in Hz for each laser. CW lasers have a value of 0.", "array"),
    "/setup/detectors": ("Metadata relative to each detector's pixel. Each field is an array "
                         "with size equal to the number of the detectors.", "group"),
    "/setup/detectors/id": ("Detector IDs as they appear on /photon_data/detectors.", "array"),
    "/setup/detectors/id_hardware": (
        "Original IDs assigned by the acquisition hardware to each detector.", "array"),
    "/setup/detectors/label": ("Labels (strings) describing each detector.", "array"),
    "/setup/detectors/counts": ("Total number of counts detected by each detector.", "array"),
    "/setup/detectors/module": ("The module's name each pixel belongs to.", "array"),
    "/identity": ("Information about the Photon-HDF5 data file.", "group"),
    "/identity/filename": ("Original file name of the current Photon-HDF5 file (i.e. file name "
                           "at creation time).", "string"),
    "/identity/filename_full": ("Original file name (with full path) of the current Photon-HDF5 "
                                "file (i.e. full file name at creation time).", "string"),
    "/identity/creation_time": ("Creation time of the current Photon-HDF5 file.", "string"),
    "/identity/software": ("Name of the software used to create the current Photon-HDF5 file.",
                           "string"),
    "/identity/software_version": (
        "Version of the software used to create current the Photon-HDF5 file.", "string"),
    "/identity/format_name": ("Name of the file format.", "string"),
    "/identity/format_version": ("Version for the Photon-HDF5 format.", "string"),
    "/identity/format_url": ("Official URL for the Photon-HDF5 format.", "string"),
    "/provenance": ("Information about the original data file.", "group"),
    "/provenance/filename": (
        "File name of the original data file before conversion to Photon-HDF5.", "string"),
    "/provenance/filename_full": ("File name (with full path) of the original data file before "
                                  "conversion to Photon-HDF5.", "string"),
    "/provenance/creation_time": ("Creation time of the original data file.", "string"),
    "/provenance/modification_time": ("Time of last modification of the original data file.",
                                      "string"),
    "/provenance/software": ("Software used to save the original data file.", "string"),
    "/provenance/software_version": (
        "Version of the software used to save the original data file.", "string"),
}

SETUP_MANDATORY = ("num_pixels", "num_spots", "num_spectral_ch", "num_polarization_ch",
                   "num_split_ch", "modulated_excitation", "lifetime", "excitation_alternated")
IDENTITY_MANDATORY = ("format_name", "format_version", "format_url", "software",
                      "software_version", "creation_time")
MEASUREMENT_TYPES = ("smFRET", "smFRET-usALEX", "smFRET-usALEX-3c", "smFRET-nsALEX", "generic")
TIME = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")


class Invalid(Exception):
    pass


def need(cond, msg):
    if not cond:
        raise Invalid(msg)


def text(node):
    """A string field as the loaders read it: node.read() is bytes, decoded."""
    v = node.read()
    need(isinstance(v, bytes), f"{node._v_pathname} reads back as {type(v).__name__}, not bytes")
    return v.decode()


def title(node):
    t = node._v_title
    return t.decode() if isinstance(t, bytes) else str(t)


def check_nodes(h5):
    root = h5.root
    need(title(root) == FIELDS["/"][0], f"TITLE of / is {title(root)!r}")
    for node in h5.walk_nodes("/"):
        path = node._v_pathname
        if path == "/":
            continue
        if path == "/user" or path.startswith("/user/"):
            need(len(title(node)) > 0, f"empty TITLE for {path}")
            continue
        need(path in FIELDS, f"{path} is not a Photon-HDF5 field")
        descr, kind = FIELDS[path]
        need(title(node) == descr, f"TITLE of {path} is {title(node)!r}, not {descr!r}")
        if kind == "group":
            need(isinstance(node, tables.Group), f"{path} must be a group")
        elif kind == "string":
            need(isinstance(node, tables.Array) and node.ndim == 0 and node.dtype.kind == "S",
                 f"{path} must be a scalar string")
            text(node)
        elif kind == "scalar":
            need(isinstance(node, tables.Array) and node.ndim == 0, f"{path} must be a scalar")
            v = node.read()
            need(np.isscalar(v) and not isinstance(v, (bytes, str)),
                 f"{path} reads back as {type(v).__name__}, not a number")
        else:
            need(isinstance(node, tables.Array) and node.ndim >= 1, f"{path} must be an array")


def check_fields(h5, serial, source, path):
    root = h5.root
    attrs = root._v_attrs
    need(attrs["format_name"] in (b"Photon-HDF5", "Photon-HDF5"), "format_name")
    need(attrs["format_version"] in (b"0.5", "0.5"), "format_version")
    for name in ("acquisition_duration", "description"):
        need(name in root, f"no /{name}")
    for name in SETUP_MANDATORY:
        need(name in root.setup, f"no /setup/{name}")
    for name in IDENTITY_MANDATORY:
        need(name in root.identity, f"no /identity/{name}")
    ph = root.photon_data
    need("timestamps" in ph and "timestamps_unit" in ph.timestamps_specs, "no timestamps")
    for arr in ("timestamps", "detectors", "nanotimes"):
        if arr in ph:
            need(ph._f_get_child(arr).ndim == 1, f"/photon_data/{arr} is not one-dimensional")
    setup = root.setup
    lifetime = bool(setup.lifetime.read())
    if lifetime:
        need("nanotimes" in ph, "lifetime without nanotimes")
        for name in ("tcspc_unit", "tcspc_num_bins"):
            need(name in ph.nanotimes_specs, f"no nanotimes_specs/{name}")
        need(not all(setup.excitation_cw.read()), "lifetime with CW excitation only")
    else:
        need("nanotimes" not in ph, "nanotimes without lifetime")
    if "measurement_specs" in ph:
        ms = ph.measurement_specs
        need(text(ms.measurement_type) in MEASUREMENT_TYPES, "measurement_type")
        if "detectors" in ph:
            need("detectors_specs" in ms, "no detectors_specs")
        cw = setup.excitation_cw.read()
        if not all(cw):
            need("laser_repetition_rates" in setup, "pulsed, no /setup/laser_repetition_rates")
            need("laser_repetition_rate" in ms, "pulsed, no laser_repetition_rate")
        else:
            need("laser_repetition_rate" not in ms, "CW with a laser_repetition_rate")
        if not any(setup.excitation_alternated.read()):
            need("alex_period" not in ms, "alex_period without alternation")
    # /setup/detectors: one entry per detector, every detector of the data listed with its count.
    det = setup.detectors
    ids = det.id.read()
    need(int(setup.num_pixels.read()) == len(ids), "num_pixels differs from the detectors")
    for name in ("id_hardware", "label", "counts", "module"):
        need(len(det._f_get_child(name).read()) == len(ids), f"detectors/{name} length")
    values, counts = np.unique(ph.detectors.read(), return_counts=True)
    saved = dict(zip(ids.tolist(), det.counts.read().tolist()))
    for v, c in zip(values.tolist(), counts.tolist()):
        need(saved.get(v) == c, f"detector {v}: {c} photons, /setup/detectors says {saved.get(v)}")
    # Times and names.
    for p in ("identity/creation_time", "provenance/creation_time"):
        t = text(h5.get_node("/" + p))
        need(TIME.match(t), f"/{p} is {t!r}, not YYYY-MM-DD HH:MM:SS")
    full = text(root.identity.filename_full)
    need(os.path.isabs(full) and full == os.path.abspath(path),
         f"/identity/filename_full is {full!r}")
    need(text(root.identity.filename) == os.path.basename(path), "/identity/filename")
    if source:
        full = text(root.provenance.filename_full)
        need(full == os.path.abspath(source), f"/provenance/filename_full is {full!r}")
        need(text(root.provenance.filename) == os.path.basename(source), "/provenance/filename")
    if serial:
        for p in ("description", "identity/software", "provenance/software"):
            need(serial in text(h5.get_node("/" + p)), f"/{p} does not name {serial}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("file")
    ap.add_argument("--serial")
    ap.add_argument("--source")
    a = ap.parse_args()
    with tables.open_file(a.file, "r") as h5:
        try:
            check_nodes(h5)
            check_fields(h5, a.serial, a.source, a.file)
        except Invalid as e:
            print(f"check_photon_hdf5: {a.file}: {e}", file=sys.stderr)
            sys.exit(1)
    print(f"check_photon_hdf5: {a.file}: ok")


if __name__ == "__main__":
    main()
