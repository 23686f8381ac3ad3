#!/usr/bin/python3
"""Saves what a technician needs to look into a fault onto the first
storage mounted below /z7mnt, as one archive z7-report-<time>.tar.gz:

  output/      the kiosk program's output logs (/var/log/z7/*.log*)
  syslog.txt   the system log records of "Z7" (journalctl, or the syslog
               files when there is no journal)
  z7.config    the settings file
  counters.txt the last counters dump the kiosk program left
  missing.txt  what could not be collected, and why

Exit status 0 once the archive is complete on the storage, 1 otherwise.
Every path and program can be named in the environment (tests): Z7_LOG_DIR,
Z7_CONFIG, Z7_COUNTERS_DUMP, Z7_JOURNALCTL, Z7_SYSLOG_FILES (blank
separated), and z7storage's Z7_MNT_ROOT and Z7_MOUNTS."""

import glob
import io
import os
import subprocess
import sys
import tarfile
import time

import z7storage

LOG_DIR = os.environ.get("Z7_LOG_DIR", "/var/log/z7")
CONFIG = os.environ.get("Z7_CONFIG", "/opt/z7/z7.config")
COUNTERS = os.environ.get("Z7_COUNTERS_DUMP", "/var/lib/z7/counters.txt")
JOURNALCTL = os.environ.get("Z7_JOURNALCTL", "/usr/bin/journalctl")
SYSLOG_FILES = os.environ.get("Z7_SYSLOG_FILES", "/var/log/syslog /var/log/syslog.1").split()
SYSLOG_TAG = "Z7"
JOURNAL_SECONDS = 60


def z7_records():
    """The system log records of the kiosk program, oldest first."""
    try:
        r = subprocess.run([JOURNALCTL, "--no-pager", "-o", "short-iso", "-t", SYSLOG_TAG],
                           capture_output=True, timeout=JOURNAL_SECONDS)
        if r.returncode == 0:
            return r.stdout
    except (OSError, subprocess.TimeoutExpired):
        pass
    lines = []
    for name in reversed(SYSLOG_FILES):
        try:
            with open(name, "rb") as f:
                lines += [l for l in f if (" %s[" % SYSLOG_TAG).encode() in l
                          or (" %s:" % SYSLOG_TAG).encode() in l]
        except OSError:
            continue
    if not lines:
        raise OSError("no journal and no syslog records")
    return b"".join(lines)


def add_bytes(tar, name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mtime = int(time.time())
    info.mode = 0o644
    tar.addfile(info, io.BytesIO(data))


def collect(tar, missing):
    logs = sorted(glob.glob(os.path.join(LOG_DIR, "*.log*")))
    if not logs:
        missing.append("output logs: none in %s" % LOG_DIR)
    for path in logs:
        try:
            tar.add(path, arcname="output/" + os.path.basename(path))
        except OSError as e:
            missing.append("%s: %s" % (path, e.strerror))
    try:
        add_bytes(tar, "syslog.txt", z7_records())
    except OSError as e:
        missing.append("system log: %s" % e)
    for path, name in ((CONFIG, "z7.config"), (COUNTERS, "counters.txt")):
        try:
            with open(path, "rb") as f:
                add_bytes(tar, name, f.read())
        except OSError as e:
            missing.append("%s: %s" % (path, e.strerror))
    if missing:
        add_bytes(tar, "missing.txt", ("\n".join(missing) + "\n").encode())


def main():
    storage = z7storage.first_storage()
    if storage is None:
        sys.stderr.write("z7-report: no storage mounted\n")
        return 1
    name = time.strftime("z7-report-%Y%m%d-%H%M%S.tar.gz")
    target = os.path.join(storage, name)
    partial = target + ".part"
    missing = []
    try:
        with tarfile.open(partial, "w:gz") as tar:
            collect(tar, missing)
        with open(partial, "rb") as f:
            os.fsync(f.fileno())
        os.replace(partial, target)
        os.sync()   # the operator pulls the drive out right after
    except OSError as e:
        sys.stderr.write("z7-report: %s\n" % e)
        try:
            os.unlink(partial)
        except OSError:
            pass
        return 1
    for line in missing:
        sys.stderr.write("z7-report: missing %s\n" % line)
    print(target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
