"""The virtual instrument's built-in descriptions, as the dicts tdc.open(sim=...) takes.

    d = tdc.sim.preset("lifetime")
    d["signals"]["decays"][0]["probability"] = 0.02
    with tdc.open(sim=d) as inst:
        ...
"""
import json as _json

from . import _tdc


def presets():
    """Names of the built-in descriptions."""
    return list(_tdc.presets())


def summary(name):
    """One line about a built-in description ('' for an unknown name)."""
    return _tdc._preset_summary(name)


def preset(name):
    """A built-in description as a dict; ValueError listing the presets for an unknown name."""
    return _json.loads(_tdc._preset_json(name))
