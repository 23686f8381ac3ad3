"""Where the kiosk's removable storage is: the media mounted below /z7mnt.

Shared by the service programs under /opt/z7.  Z7_MNT_ROOT and Z7_MOUNTS
name another mount root and mount table (tests)."""

import os

MNT_ROOT = "/z7mnt"
MOUNTS = "/proc/self/mounts"


def _unescape(field):
    # The mount table writes blanks, tabs, newlines and backslashes as
    # octal escapes.
    for code, char in (("\\040", " "), ("\\011", "\t"), ("\\012", "\n"), ("\\134", "\\")):
        field = field.replace(code, char)
    return field


def mounted_storages():
    """Mount points below the mount root, in name order."""
    root = os.environ.get("Z7_MNT_ROOT", MNT_ROOT).rstrip("/")
    table = os.environ.get("Z7_MOUNTS", MOUNTS)
    found = []
    try:
        with open(table) as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 2:
                    point = _unescape(fields[1])
                    if point.startswith(root + "/") and os.path.isdir(point):
                        found.append(point)
    except OSError:
        return []
    return sorted(set(found))


def first_storage():
    """The first mounted storage, or None."""
    storages = mounted_storages()
    return storages[0] if storages else None
