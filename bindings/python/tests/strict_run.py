"""Runs a script (the examples, the tutorial) with its arguments, tdc.RoundingWarning an error:
the values the documentation shows must be ones the software takes as they are.
Usage: strict_run.py SCRIPT [ARGS...]"""
import runpy
import sys
import warnings

import tdc

warnings.simplefilter("error", tdc.RoundingWarning)
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
