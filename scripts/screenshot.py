#!/usr/bin/python3
"""Saves a picture of the kiosk's screen as screenshot-<time>.png on the
first storage mounted below /z7mnt, or in /var/log/z7 when none is
mounted.  Exit status 0 once it is saved.  Z7_SCREENSHOT_FALLBACK names
another fallback folder, z7storage's Z7_MNT_ROOT and Z7_MOUNTS another
mount root and table (tests); DISPLAY names the screen."""

import os
import sys
import time

import z7storage

FALLBACK = os.environ.get("Z7_SCREENSHOT_FALLBACK", "/var/log/z7")


def main():
    from PIL import ImageGrab
    folder = z7storage.first_storage() or FALLBACK
    try:
        picture = ImageGrab.grab(xdisplay=os.environ.get("DISPLAY", ":0"))
    except OSError as e:
        sys.stderr.write("screenshot: cannot read the screen: %s\n" % e)
        return 1
    name = time.strftime("screenshot-%Y%m%d-%H%M%S.png")
    target = os.path.join(folder, name)
    try:
        os.makedirs(folder, exist_ok=True)
        picture.save(target + ".part", "PNG")
        os.replace(target + ".part", target)
        os.sync()
    except OSError as e:
        sys.stderr.write("screenshot: %s\n" % e)
        return 1
    print(target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
