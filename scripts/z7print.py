#!/usr/bin/python3
"""The kiosk's print helper; the work is in z7printlib.py beside it.

The kiosk runs this once per question, several times for each document it
opens: kept this small, the rest comes from the module's compiled cache
instead of being compiled again on every run."""

import sys

import z7printlib

sys.exit(z7printlib.main(sys.argv[1:]))
