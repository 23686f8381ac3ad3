#!/usr/bin/python3
"""Switches the kiosk off through systemd.  Z7_SYSTEMCTL names another
systemctl (tests)."""

import os
import subprocess
import sys

SYSTEMCTL = os.environ.get("Z7_SYSTEMCTL", "/bin/systemctl")

if __name__ == "__main__":
    os.sync()   # the logs written last must survive
    sys.exit(subprocess.call([SYSTEMCTL, "poweroff"]))
