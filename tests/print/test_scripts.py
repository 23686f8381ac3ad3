#!/usr/bin/python3
"""The kiosk's service programs, each with its system commands replaced by
recording stand-ins, its storage laid out in a private folder, and the
board loader played by a peer on a real pseudo-terminal."""

import glob
import os
import shutil
import subprocess
import tarfile
import tempfile
import threading
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.environ.get("Z7_SCRIPTS_DIR", os.path.join(HERE, "..", "..", "scripts"))


class ScriptCase(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="z7scripts-")
        self.calls = os.path.join(self.dir, "calls")
        self.env = dict(os.environ)
        self.mnt = os.path.join(self.dir, "z7mnt")
        os.makedirs(self.mnt)
        self.mounts = os.path.join(self.dir, "mounts")
        self.env.update(Z7_MNT_ROOT=self.mnt, Z7_MOUNTS=self.mounts)
        self.mount()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def mount(self, *names):
        """Pretends the named folders below the mount root are mounted."""
        lines = ["proc /proc proc rw 0 0", "/dev/sda1 / ext4 rw 0 0"]
        for name in names:
            path = os.path.join(self.mnt, name)
            os.makedirs(path, exist_ok=True)
            lines.append("/dev/sdb1 %s vfat rw 0 0" % path.replace(" ", "\\040"))
        with open(self.mounts, "w") as f:
            f.write("\n".join(lines) + "\n")

    def stand_in(self, name, body="exit 0"):
        """A program that records its arguments, then runs body."""
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write('#!/bin/bash\necho "%s $*" >> %s\n%s\n' % (name, self.calls, body))
        os.chmod(path, 0o755)
        return path

    def recorded(self):
        try:
            with open(self.calls) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def run_script(self, name, *args, timeout=60):
        return subprocess.run([os.path.join(SCRIPTS, name)] + list(args), capture_output=True,
                              text=True, env=self.env, timeout=timeout)


class PowerAndTerminal(ScriptCase):

    def test_each_program_asks_systemd(self):
        self.env["Z7_SYSTEMCTL"] = self.stand_in("systemctl")
        self.env["Z7_CHVT"] = self.stand_in("chvt")
        cases = [
            (("reboot.py",), ["systemctl reboot"]),
            (("halt.py",), ["systemctl poweroff"]),
            (("ttyctl.py", "start"), ["systemctl start getty@tty2.service", "chvt 2"]),
            (("ttyctl.py", "stop"), ["systemctl stop getty@tty2.service", "chvt 1"]),
        ]
        for command, expected in cases:
            with self.subTest(command=command):
                if os.path.exists(self.calls):
                    os.unlink(self.calls)
                self.assertEqual(self.run_script(*command).returncode, 0)
                self.assertEqual(self.recorded(), expected)

    def test_failures_are_reported(self):
        self.env["Z7_SYSTEMCTL"] = self.stand_in("systemctl", "exit 5")
        self.env["Z7_CHVT"] = self.stand_in("chvt")
        self.assertEqual(self.run_script("reboot.py").returncode, 5)
        self.assertNotEqual(self.run_script("ttyctl.py", "start").returncode, 0)
        self.assertNotIn("chvt 2", self.recorded(), "no switch to a console without a login prompt")
        self.assertEqual(self.run_script("ttyctl.py").returncode, 2)
        self.assertEqual(self.run_script("ttyctl.py", "restart").returncode, 2)


class Report(ScriptCase):

    def setUp(self):
        super().setUp()
        logs = os.path.join(self.dir, "log")
        os.makedirs(logs)
        with open(os.path.join(logs, "z7.log"), "w") as f:
            f.write("makeCopy: \nPages printed: 3\n")
        with open(os.path.join(self.dir, "z7.config"), "w") as f:
            f.write("Password = \"1234\";\n")
        with open(os.path.join(self.dir, "counters.txt"), "w") as f:
            f.write("allMoney 12345\n")
        self.env.update(Z7_LOG_DIR=logs, Z7_CONFIG=os.path.join(self.dir, "z7.config"),
                        Z7_COUNTERS_DUMP=os.path.join(self.dir, "counters.txt"),
                        Z7_JOURNALCTL=self.stand_in("journalctl", "echo 'Dec 12 Z7[42]: Z7 started.'"))

    def archive_members(self, storage):
        archives = glob.glob(os.path.join(storage, "z7-report-*.tar.gz"))
        self.assertEqual(len(archives), 1, os.listdir(storage))
        with tarfile.open(archives[0]) as tar:
            return {m.name: tar.extractfile(m).read().decode() for m in tar.getmembers() if m.isfile()}

    def test_everything_lands_in_one_archive_on_the_first_storage(self):
        self.mount("usb b", "usb a")
        r = self.run_script("z7-report-wrapper.py")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.listdir(os.path.join(self.mnt, "usb b")), [])
        members = self.archive_members(os.path.join(self.mnt, "usb a"))
        self.assertEqual(members["output/z7.log"], "makeCopy: \nPages printed: 3\n")
        self.assertEqual(members["syslog.txt"], "Dec 12 Z7[42]: Z7 started.\n")
        self.assertEqual(members["z7.config"], "Password = \"1234\";\n")
        self.assertEqual(members["counters.txt"], "allMoney 12345\n")
        self.assertNotIn("missing.txt", members)
        self.assertIn("-t Z7", self.recorded()[0])

    def test_without_journal_the_syslog_files_serve(self):
        self.mount("usb")
        syslog = os.path.join(self.dir, "syslog")
        with open(syslog, "w") as f:
            f.write("Dec 12 kiosk kernel: usb 1-1: new device\nDec 12 kiosk Z7[7]: Z7 started.\n")
        self.env.update(Z7_JOURNALCTL=self.stand_in("journalctl", "exit 1"), Z7_SYSLOG_FILES=syslog)
        os.unlink(self.env["Z7_COUNTERS_DUMP"])
        self.assertEqual(self.run_script("z7-report-wrapper.py").returncode, 0)
        members = self.archive_members(os.path.join(self.mnt, "usb"))
        self.assertEqual(members["syslog.txt"], "Dec 12 kiosk Z7[7]: Z7 started.\n")
        self.assertIn("counters.txt", members["missing.txt"])

    def test_no_storage_or_a_full_one_fails(self):
        self.assertEqual(self.run_script("z7-report-wrapper.py").returncode, 1)
        self.mount("usb")
        os.chmod(os.path.join(self.mnt, "usb"), 0o500)
        if os.access(os.path.join(self.mnt, "usb"), os.W_OK):
            self.skipTest("root writes anywhere; a read-only mount needs a namespace")
        self.assertEqual(self.run_script("z7-report-wrapper.py").returncode, 1)


class Upgrade(ScriptCase):

    def setUp(self):
        super().setUp()
        self.lock = os.path.join(self.dir, "z7-upgrade.lock")
        self.res = os.path.join(self.dir, "z7-upgrade.res")
        self.installed = os.path.join(self.dir, "installed")
        # dpkg for real, except that -i only records; dpkg-query reports the
        # version the test says is installed.
        dpkg = self.stand_in("dpkg", 'if [ "$1" = -i ]; then test -f %s; exit $?; fi\n'
                             'exec /usr/bin/dpkg "$@"' % self.lock)
        query = self.stand_in("dpkg-query", "cat %s 2>/dev/null || { echo \"dpkg-query: no packages"
                              " found matching z7\" >&2; exit 1; }" % self.installed)
        self.env.update(Z7_DPKG=dpkg, Z7_DPKG_QUERY=query, Z7_UPGRADE_LOCK=self.lock,
                        Z7_UPGRADE_RES=self.res)

    def build_package(self, folder, version, name="z7"):
        root = os.path.join(self.dir, "pkg-%s-%s" % (name, version))
        os.makedirs(os.path.join(root, "DEBIAN"))
        os.makedirs(os.path.join(root, "opt", "z7"))
        with open(os.path.join(root, "opt", "z7", "VERSION"), "w") as f:
            f.write(version + "\n" + "x" * 50000)
        with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
            f.write("Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: Z7 <z7@localhost>\n"
                    "Description: kiosk\n" % (name, version))
        target = os.path.join(self.mnt, folder, "%s_%s_all.deb" % (name, version))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        subprocess.run(["dpkg-deb", "--build", "-Znone", root, target], check=True, capture_output=True)
        return target

    def upgrade(self, installed):
        if installed:
            with open(self.installed, "w") as f:
                f.write(installed)
        elif os.path.exists(self.installed):
            os.unlink(self.installed)
        if os.path.exists(self.calls):
            os.unlink(self.calls)
        r = self.run_script("upgrade_wrapper.py")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(self.lock), "the lock must be gone at the end")
        with open(self.res) as f:
            return int(f.read())

    def installs(self):
        return [c for c in self.recorded() if c.startswith("dpkg -i")]

    def test_result_codes(self):
        self.mount("usb")
        self.assertEqual(self.upgrade("1.0-1"), 64)
        self.build_package("usb/updates", "1.2-1")
        cases = [("1.0-1", 0), (None, 0), ("1.2-1", 66), ("1.10-1", 65)]
        for installed, code in cases:
            with self.subTest(installed=installed):
                self.assertEqual(self.upgrade(installed), code)
                self.assertEqual(len(self.installs()), 1 if code == 0 else 0)
        self.build_package("usb", "1.3-1")
        self.assertEqual(self.upgrade("1.0-1"), 0)
        self.assertTrue(self.installs()[0].endswith("usb/z7_1.3-1_all.deb"), self.installs())

    def test_damaged_or_foreign_packages(self):
        self.mount("usb")
        good = self.build_package("usb", "2.0-1")
        with open(good, "rb") as f:
            data = f.read()
        with open(good, "wb") as f:
            f.write(data[:len(data) // 2])     # cut while copying
        self.assertEqual(self.upgrade("1.0-1"), 67)
        os.unlink(good)
        foreign = self.build_package("usb", "3.0-1", name="other")
        os.rename(foreign, os.path.join(self.mnt, "usb", "z7_3.0-1_all.deb"))
        self.assertEqual(self.upgrade("1.0-1"), 67)
        self.assertEqual(self.installs(), [])

    def test_a_second_run_leaves_the_running_one_alone(self):
        with open(self.lock, "w") as f:
            f.write("1\n")
        self.assertEqual(self.run_script("upgrade_wrapper.py").returncode, 1)
        self.assertTrue(os.path.exists(self.lock))


class Screenshot(ScriptCase):

    def setUp(self):
        super().setUp()
        if not shutil.which("Xvfb"):
            self.skipTest("no Xvfb")
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "320x240x24",
                                      "-nolisten", "tcp"], pass_fds=(write,),
                                     stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            self.env["DISPLAY"] = ":" + f.readline().strip()
        self.addCleanup(self.xvfb.wait)
        self.addCleanup(self.xvfb.terminate)
        self.fallback = os.path.join(self.dir, "varlog")
        self.env["Z7_SCREENSHOT_FALLBACK"] = self.fallback

    def saved(self, folder):
        from PIL import Image
        names = glob.glob(os.path.join(folder, "screenshot-*.png"))
        self.assertEqual(len(names), 1, names)
        with Image.open(names[0]) as im:
            return im.size

    def test_onto_the_storage_or_into_the_log_folder(self):
        r = self.run_script("screenshot.py")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.saved(self.fallback), (320, 240))
        self.mount("usb")
        self.assertEqual(self.run_script("screenshot.py").returncode, 0)
        self.assertEqual(self.saved(os.path.join(self.mnt, "usb")), (320, 240))

    def test_no_screen_fails(self):
        self.env["DISPLAY"] = ":99999"
        self.assertEqual(self.run_script("screenshot.py").returncode, 1)


class LoaderPeer(threading.Thread):
    """The board's loader on the master side of a pseudo-terminal, written
    from the protocol in scripts/README.md.  `spoil` picks a misbehaviour."""

    def __init__(self, master, spoil=None):
        super().__init__(daemon=True)
        self.master = master
        self.spoil = spoil
        self.image = bytearray()
        self.commands = []
        self.buffer = b""

    def read_exact(self, n):
        while len(self.buffer) < n:
            chunk = os.read(self.master, 4096)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def read_line(self):
        while b"\n" not in self.buffer:
            chunk = os.read(self.master, 4096)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def say(self, text):
        os.write(self.master, text.encode() + b"\n")

    def run(self):
        try:
            self.serve()
        except (EOFError, OSError):
            pass

    def serve(self):
        size = expected_crc = None
        spoilt_once = False
        while True:
            line = self.read_line()
            words = line.split()
            self.commands.append(words[0])
            if self.spoil == "silent":
                continue
            if words[0] == "HELLO":
                self.say("# loader debug line")
                self.say("OK HELLO z7ldr test")
            elif words[0] == "BEGIN":
                size, expected_crc = int(words[1]), words[2]
                self.say("OK BEGIN")
            elif words[0] == "DATA":
                offset, length, block_crc = int(words[1]), int(words[2]), words[3]
                data = self.read_exact(length)
                if self.spoil == "noisy line" and not spoilt_once:
                    data = bytes([data[0] ^ 0xff]) + data[1:]   # a byte spoilt on the line, once
                    spoilt_once = True
                if "%08x" % zlib.crc32(data) != block_crc or offset != len(self.image):
                    self.say("ERROR block")
                    continue
                self.image += data
                self.say("OK %d" % offset)
            elif words[0] == "END":
                good = len(self.image) == size and "%08x" % zlib.crc32(self.image) == expected_crc
                self.say("OK END" if good and self.spoil != "flash fails" else "ERROR flash")
                return


class BoardLoader(ScriptCase):

    def setUp(self):
        super().setUp()
        self.firmware = os.path.join(self.dir, "z7pcb.bin")
        self.data = bytes((i * 7 + i // 256) & 0xff for i in range(1000))
        with open(self.firmware, "wb") as f:
            f.write(self.data)
        self.env["Z7CLIENT_TIMEOUT"] = "1"

    def flash(self, spoil=None):
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        peer = LoaderPeer(master, spoil)
        peer.start()
        r = self.run_script("z7client", self.firmware, os.ttyname(slave))
        return r, peer

    def test_zlib_crc_is_the_ieee_one(self):
        # The check value of CRC-32/ISO-HDLC (the catalogue of parametrised
        # CRC algorithms): "123456789" -> cbf43926.
        self.assertEqual(zlib.crc32(b"123456789"), 0xcbf43926)

    def test_image_arrives_whole_and_is_confirmed(self):
        r, peer = self.flash()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(bytes(peer.image), self.data)
        self.assertEqual(peer.commands, ["HELLO", "BEGIN", "DATA", "DATA", "DATA", "DATA", "END"])

    def test_a_spoilt_block_is_sent_again(self):
        r, peer = self.flash("noisy line")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(bytes(peer.image), self.data)
        self.assertEqual(peer.commands.count("DATA"), 5)

    def test_failures(self):
        cases = [("silent", 3), ("flash fails", 4)]
        for spoil, code in cases:
            with self.subTest(spoil=spoil):
                r, _ = self.flash(spoil)
                self.assertEqual(r.returncode, code, r.stderr)
        self.assertEqual(self.run_script("z7client", self.firmware, "/nonexistent/tty").returncode, 2)
        self.assertEqual(self.run_script("z7client", "/nonexistent/z7pcb.bin", "/dev/null").returncode, 1)
        self.assertEqual(self.run_script("z7client", self.firmware).returncode, 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
