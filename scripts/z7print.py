#!/usr/bin/python3 -S
"""The kiosk's print helper; the work is in z7printlib.py beside it.

The kiosk runs this once per question, several times for each document it
opens: kept this small, the rest comes from the module's compiled cache
instead of being compiled again on every run.  Started without the site
directories (-S): their set-up and the imports their .pth files make cost
as much as a query's answer; the few paths that need Debian's packages
(pictures, previews) add them then."""

import sys

import z7printlib

sys.exit(z7printlib.main(sys.argv[1:]))
