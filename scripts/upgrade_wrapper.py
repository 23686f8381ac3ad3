#!/usr/bin/python3
"""Updates the kiosk program from a package on the storage.

Finds z7_<version>_<arch>.deb on the first storage mounted below /z7mnt
(in its top folder or one folder down; the highest version when there are
several), checks it, compares its version with the installed one and
installs it.  While it works it holds /tmp/z7-upgrade.lock; before letting
go it writes the result code to /tmp/z7-upgrade.res:

  0   installed
  64  no package found
  65  a newer version is installed
  66  this version is installed
  67  the package is damaged, is no z7 package, or would not install

Programs and files can be named in the environment (tests): Z7_DPKG,
Z7_DPKG_DEB, Z7_DPKG_QUERY, Z7_UPGRADE_LOCK, Z7_UPGRADE_RES, and
z7storage's Z7_MNT_ROOT and Z7_MOUNTS."""

import glob
import os
import subprocess
import sys

import z7storage

DPKG = os.environ.get("Z7_DPKG", "/usr/bin/dpkg")
DPKG_DEB = os.environ.get("Z7_DPKG_DEB", "/usr/bin/dpkg-deb")
DPKG_QUERY = os.environ.get("Z7_DPKG_QUERY", "/usr/bin/dpkg-query")
LOCK = os.environ.get("Z7_UPGRADE_LOCK", "/tmp/z7-upgrade.lock")
RESULT = os.environ.get("Z7_UPGRADE_RES", "/tmp/z7-upgrade.res")

PACKAGE = "z7"
INSTALLED, NOT_FOUND, NEWER_INSTALLED, SAME_INSTALLED, DAMAGED = 0, 64, 65, 66, 67
INSTALL_SECONDS = 600


def output(argv):
    r = subprocess.run(argv, capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else None


def version_compare(a, op, b):
    return subprocess.call([DPKG, "--compare-versions", a, op, b]) == 0


def candidates(storage):
    found = glob.glob(os.path.join(glob.escape(storage), PACKAGE + "_*.deb")) + \
        glob.glob(os.path.join(glob.escape(storage), "*", PACKAGE + "_*.deb"))
    return sorted(p for p in found if os.path.isfile(p))


def package_version(path):
    """The version of a sound z7 package, or None."""
    fields = output([DPKG_DEB, "--showformat=${Package}\\n${Version}\\n", "--show", path])
    if fields is None or fields.count("\n") != 1:
        return None
    name, version = fields.split("\n")
    if name != PACKAGE or not version:
        return None
    # Reading the whole file list reads the whole data member: a cut or
    # spoilt package fails here.
    if subprocess.call([DPKG_DEB, "--contents", path], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL) != 0:
        return None
    return version


def upgrade():
    storage = z7storage.first_storage()
    packages = candidates(storage) if storage else []
    if not packages:
        return NOT_FOUND
    best, best_version = None, None
    for path in packages:
        version = package_version(path)
        if version and (best_version is None or version_compare(version, "gt", best_version)):
            best, best_version = path, version
    if best is None:
        return DAMAGED
    installed = output([DPKG_QUERY, "--showformat=${Version}", "--show", PACKAGE])
    if installed:
        if version_compare(best_version, "lt", installed):
            return NEWER_INSTALLED
        if version_compare(best_version, "eq", installed):
            return SAME_INSTALLED
    try:
        r = subprocess.run([DPKG, "-i", best], stdin=subprocess.DEVNULL, timeout=INSTALL_SECONDS)
    except subprocess.TimeoutExpired:
        return DAMAGED
    return INSTALLED if r.returncode == 0 else DAMAGED


def write_result(code):
    tmp = RESULT + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % code)
    os.replace(tmp, RESULT)


def main():
    try:
        fd = os.open(LOCK, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    except FileExistsError:
        sys.stderr.write("upgrade_wrapper: an update is already running\n")
        return 1
    try:
        os.write(fd, b"%d\n" % os.getpid())
        os.close(fd)
        try:
            os.unlink(RESULT)
        except OSError:
            pass
        code = upgrade()
        write_result(code)
    finally:
        # The kiosk reads the result once the lock is gone.
        os.unlink(LOCK)
    return 0


if __name__ == "__main__":
    sys.exit(main())
