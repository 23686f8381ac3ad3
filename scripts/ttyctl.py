#!/usr/bin/python3
"""A text terminal for the technician.

  ttyctl.py start    start a login prompt on the technician's console and
                     switch the screen to it
  ttyctl.py stop     stop it and switch back to the kiosk's screen

The console is tty2 unless Z7_TECH_TTY names another; the kiosk's screen is
on virtual terminal 1 unless Z7_KIOSK_VT says otherwise.  Z7_SYSTEMCTL and
Z7_CHVT name other programs (tests)."""

import os
import subprocess
import sys

SYSTEMCTL = os.environ.get("Z7_SYSTEMCTL", "/bin/systemctl")
CHVT = os.environ.get("Z7_CHVT", "/bin/chvt")
TECH_TTY = os.environ.get("Z7_TECH_TTY", "tty2")
KIOSK_VT = os.environ.get("Z7_KIOSK_VT", "1")


def start():
    if subprocess.call([SYSTEMCTL, "start", "getty@%s.service" % TECH_TTY]) != 0:
        return 1
    return subprocess.call([CHVT, TECH_TTY[len("tty"):]])


def stop():
    status = subprocess.call([SYSTEMCTL, "stop", "getty@%s.service" % TECH_TTY])
    return subprocess.call([CHVT, KIOSK_VT]) or status


def main(argv):
    if len(argv) != 1 or argv[0] not in ("start", "stop") or not TECH_TTY.startswith("tty") \
            or not TECH_TTY[3:].isdigit():
        sys.stderr.write("usage: ttyctl.py start|stop\n")
        return 2
    return start() if argv[0] == "start" else stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
