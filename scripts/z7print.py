#!/usr/bin/python3 -S
"""The kiosk's print helper; the work is in z7printcore.py (queries and
--setup) and z7printlib.py (the rest) beside it.

The kiosk runs this once per question, several times for each document it
opens, so a run costs little more than the interpreter's start: the
modules come from their compiled cache, the queries load only the small
one, and Python starts without its site directories (-S), whose set-up
and .pth imports cost as much as an answer; the few paths that need
Debian's packages (pictures) add them then."""

import sys

import z7printcore

status = z7printcore.main(sys.argv[1:])
if status is None:
    import z7printlib
    status = z7printlib.main(sys.argv[1:])
sys.exit(status)
