#!/usr/bin/python3
"""The print helper on real documents from Debian's packages, with a
private spool, the simulated printer and a board-simulator socket peer of
our own.  Expected page counts and sizes come from poppler's pdfinfo, not
from the helper's own tools."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.environ.get("Z7_SCRIPTS_DIR", os.path.join(HERE, "..", "..", "scripts"))
HELPER = os.path.join(SCRIPTS, "z7print.py")

ONE_PAGE_PDF = "/usr/share/cups/data/form_english.pdf"              # cups
MANY_PAGE_PDF_GZ = "/usr/share/doc/zlib1g-dev/crc-doc.1.0.pdf.gz"     # zlib1g-dev
PICTURE = "/usr/share/doc/libgtkmm-2.4-dev/examples/gtk-demo/background.jpg"
ODT = "/usr/lib/libreoffice/share/template/common/internal/idxexample.odt"


def unpacked(gz):
    """The manual as a plain PDF, unpacked once per test run."""
    import gzip
    target = os.path.join(tempfile.gettempdir(), "z7test-%d-%s" % (os.getpid(), os.path.basename(gz)[:-3]))
    if not os.path.exists(target):
        with gzip.open(gz) as src, open(target, "wb") as dst:
            shutil.copyfileobj(src, dst)
    return target


def pdfinfo(path):
    out = subprocess.run(["pdfinfo", path], capture_output=True, text=True, check=True).stdout
    pages = int(re.search(r"^Pages:\s+(\d+)", out, re.M).group(1))
    w, h = re.search(r"^Page size:\s+([\d.]+) x ([\d.]+) pts", out, re.M).groups()
    return pages, float(w), float(h)


class HelperCase(unittest.TestCase):
    """A private spool and configuration per test."""

    extra_config = ""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="z7print-")
        self.spool = os.path.join(self.dir, "spool")
        self.printed = os.path.join(self.dir, "printed")
        self.config = os.path.join(self.dir, "z7print.conf")
        self.write_config(self.extra_config)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write_config(self, extra):
        with open(self.config, "w") as f:
            f.write("[helper]\nspool = %s\n[printer]\nbackend = simulated\nsim_dir = %s\n%s"
                    % (self.spool, self.printed, extra))

    def env(self):
        env = dict(os.environ)
        env["Z7PRINT_CONFIG"] = self.config
        return env

    def run_helper(self, *options, timeout=120):
        return subprocess.run([HELPER, "--job=0"] + list(options) + ["-v"], capture_output=True,
                              text=True, env=self.env(), timeout=timeout)

    def answers(self, *options):
        r = self.run_helper(*options)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = [l for l in r.stdout.splitlines() if not l.startswith("*")]
        return "\n".join(lines)

    def prepare(self, path):
        r = self.run_helper("--prepare=" + path)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for line in r.stdout.splitlines():
            self.assertTrue(line.startswith("*"), line)
            self.assertLess(len(line) + 1, 100, "a log line must fit one read of the kiosk")

    def slot(self, *parts):
        return os.path.join(self.spool, "0", *parts)


class PrepareAndQuery(HelperCase):

    def test_pdfs_answer_pages_box_class_and_type(self):
        for path in (ONE_PAGE_PDF, MANY_PAGE_PDF):
            with self.subTest(path=path):
                pages, w, h = pdfinfo(path)
                self.prepare(path)
                self.assertEqual(self.answers("--page_count"), str(pages))
                self.assertEqual(self.answers("--real_page_count"), str(pages))
                self.assertEqual(self.answers("--class_name"), "pdf")
                self.assertEqual(self.answers("--mime_type"), "application/pdf")
                self.assertEqual(self.answers("--bounding_box"), "0,0,%d,%d" % (round(w), round(h)))

    def test_a_picture_is_one_page_of_its_proportions(self):
        from PIL import Image
        with Image.open(PICTURE) as im:
            px_w, px_h = im.size
        self.prepare(PICTURE)
        self.assertEqual(self.answers("--class_name"), "image")
        self.assertEqual(self.answers("--mime_type"), "image/jpeg")
        self.assertEqual(self.answers("--page_count"), "1")
        x1, y1, x2, y2 = map(int, self.answers("--bounding_box").split(","))
        self.assertAlmostEqual((x2 - x1) / (y2 - y1), px_w / px_h, places=2)
        # The picture's data went in as it was, without re-encoding.
        with open(PICTURE, "rb") as f:
            jpeg = f.read()
        with open(self.slot("document.pdf"), "rb") as f:
            self.assertIn(jpeg, f.read())

    def test_a_picture_with_a_nonsense_orientation_still_prints(self):
        from PIL import Image
        path = os.path.join(self.dir, "turned.jpg")
        with Image.open(PICTURE) as im:
            exif = Image.Exif()
            exif[0x0112] = 9        # orientations run from 1 to 8
            im.save(path, "JPEG", exif=exif.tobytes())
        self.prepare(path)
        self.assertEqual(self.answers("--class_name"), "image")

    def test_hostile_names_are_just_names(self):
        names = ["with blank.pdf", "quote'\"s.pdf", "$(touch pwned).pdf", "new\nline.pdf",
                 "-leading-dash.pdf", "--prepare=x.pdf", "; rm -rf ~.pdf"]
        for name in names:
            with self.subTest(name=name):
                path = os.path.join(self.dir, name)
                shutil.copy(ONE_PAGE_PDF, path)
                r = subprocess.run([HELPER, "--job=0", "--prepare=" + path, "-v"], capture_output=True,
                                   text=True, env=self.env(), cwd=self.dir, timeout=60)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(self.answers("--page_count"), "1")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "pwned")))

    def test_anything_else_is_refused_and_leaves_an_empty_slot(self):
        os.makedirs(os.path.join(self.dir, "folder.pdf"))
        with open(MANY_PAGE_PDF, "rb") as f:
            pdf = f.read()
        import zipfile
        with zipfile.ZipFile(os.path.join(self.dir, "archive.docx"), "w") as z:
            z.writestr("readme.txt", "not a document")
        cases = {
            "plain text": ("notes.pdf", b"just some text\n"),
            "empty file": ("empty.pdf", b""),
            "PNG picture": ("picture.jpg", b"\x89PNG\r\n\x1a\n" + b"\0" * 64),
            # A PDF cut in the middle: no page tree to read.
            "truncated PDF": ("cut.pdf", pdf[:len(pdf) // 3]),
            # An OLE file that is not a Word document.
            "other compound file": ("sheet.doc", b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + b"\0" * 600),
            "JPEG header only": ("broken.jpg", b"\xff\xd8\xff\xe0" + b"\0" * 20),
        }
        paths = {"a folder": os.path.join(self.dir, "folder.pdf"),
                 "missing file": os.path.join(self.dir, "absent.pdf"),
                 "zip that is no document": os.path.join(self.dir, "archive.docx"),
                 "device": "/dev/zero"}
        for why, (name, data) in cases.items():
            paths[why] = os.path.join(self.dir, name)
            with open(paths[why], "wb") as f:
                f.write(data)
        for why, path in paths.items():
            with self.subTest(why=why):
                self.prepare(ONE_PAGE_PDF)
                r = self.run_helper("--prepare=" + path, timeout=30)
                self.assertNotEqual(r.returncode, 0)
                self.assertRegex(r.stdout, r"(?m)^\* refused: ")
                self.assertNotEqual(self.run_helper("--page_count").returncode, 0,
                                    "the previous document must be gone")

    def test_bad_options_and_missing_job(self):
        for options in (["--bogus"], ["--page_count", "--clear"], ["--prepare="], ["stray"]):
            with self.subTest(options=options):
                self.assertEqual(self.run_helper(*options).returncode, 2)
        r = subprocess.run([HELPER, "--job=../x", "--clear"], env=self.env(), capture_output=True)
        self.assertEqual(r.returncode, 2)
        self.assertNotEqual(self.run_helper("--bounding_box").returncode, 0)
        self.assertNotEqual(self.run_helper("--preview").returncode, 0)


class Limits(HelperCase):

    def test_oversized_picture_is_refused(self):
        self.write_config("[limits]\nmax_pixels = 1000\n")
        r = self.run_helper("--prepare=" + PICTURE)
        self.assertEqual(r.returncode, 1)
        self.assertIn("too large", r.stdout)

    def test_too_long_a_document_is_refused(self):
        self.write_config("[limits]\nmax_pages = 5\n")
        self.assertEqual(self.run_helper("--prepare=" + MANY_PAGE_PDF).returncode, 1)

    def test_slow_conversion_is_stopped_and_refused(self):
        # LibreOffice cannot start, let alone convert, in a tenth of a second.
        self.write_config("[limits]\nconvert_seconds = 0.1\n[office]\nserver = no\n")
        started = time.monotonic()
        r = self.run_helper("--prepare=" + ODT, timeout=60)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("took longer", r.stdout)
        self.assertLess(time.monotonic() - started, 30)

    def test_a_tool_that_cannot_start_is_a_refusal(self):
        self.write_config("[tools]\nmutool = %s\n" % os.path.join(self.dir, "no-such-mutool"))
        r = self.run_helper("--prepare=" + ONE_PAGE_PDF)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertRegex(r.stdout, r"(?m)^\* refused: no-such-mutool failed .*No such file")
        self.assertNotEqual(self.run_helper("--page_count").returncode, 0)

    def test_rendering_beyond_the_memory_limit_is_refused(self):
        self.prepare(MANY_PAGE_PDF)
        # A page drawn 200 times its size needs far more than 64 MB.
        self.assertEqual(self.run_helper("--setup", "--scale=9.9").returncode, 0)
        self.write_config("[limits]\nmemory_mb = 64\n[preview]\nwidth = 4000\nheight = 4000\n")
        r = self.run_helper("--preview", timeout=60)
        self.assertEqual(r.returncode, 1, r.stdout)


class SetupAndPreview(HelperCase):

    def preview_size(self, page):
        from PIL import Image
        with Image.open(self.slot("preview", "preview-%d.bmp" % page)) as im:
            return im.size, im.convert("RGB")

    def test_every_page_gets_a_preview_of_the_sheet(self):
        pages, _, _ = pdfinfo(MANY_PAGE_PDF)
        self.prepare(MANY_PAGE_PDF)
        for landscape, size in ((False, (339, 480)), (True, (480, 339))):
            with self.subTest(landscape=landscape):
                options = ["--setup", "--pages=2,3"] + (["--landscape"] if landscape else [])
                self.assertEqual(self.run_helper(*options).returncode, 0)
                self.assertEqual(self.run_helper("--preview").returncode, 0)
                names = sorted(os.listdir(self.slot("preview")))
                self.assertEqual(names, sorted("preview-%d.bmp" % p for p in range(1, pages + 1)))
                self.assertEqual(self.preview_size(1)[0], size)

    def test_scale_in_either_decimal_notation_and_centering(self):
        self.prepare(PICTURE)
        white = (255, 255, 255)
        for scale in ("0,5", "0.5"):
            with self.subTest(scale=scale):
                self.assertEqual(self.run_helper("--setup", "--scale=" + scale, "--center").returncode, 0)
                self.assertEqual(self.run_helper("--preview").returncode, 0)
                (w, h), im = self.preview_size(1)
                # The picture sits in the middle; the corners stay paper.
                self.assertEqual(im.getpixel((1, 1)), white)
                self.assertEqual(im.getpixel((w - 2, h - 2)), white)
                self.assertNotEqual(im.getpixel((w // 2, h // 2)), white)
        self.assertEqual(self.run_helper("--setup").returncode, 0)
        self.assertEqual(self.run_helper("--preview").returncode, 0)
        (w, h), im = self.preview_size(1)
        self.assertNotEqual(im.getpixel((1, 1)), white, "unscaled, uncentred: from the top left")

    def test_bad_settings_are_refused(self):
        self.prepare(ONE_PAGE_PDF)
        for option in ("--pages=0", "--pages=2", "--pages=1;2", "--pages=", "--scale=abc", "--scale=0"):
            with self.subTest(option=option):
                self.assertEqual(self.run_helper("--setup", option).returncode, 1)

    def test_clear_empties_the_slot(self):
        self.prepare(ONE_PAGE_PDF)
        self.run_helper("--preview")
        self.assertEqual(self.run_helper("--clear").returncode, 0)
        self.assertEqual(os.listdir(self.slot()), [])


class PreviewSheets(unittest.TestCase):
    """The helper writes its preview sheets itself from the pictures mutool
    streams to it; PIL, which wrote them before, is the reference for
    every byte."""

    def setUp(self):
        sys.path.insert(0, SCRIPTS)
        self.addCleanup(sys.path.remove, SCRIPTS)
        import z7printlib
        self.lib = z7printlib

    def reference(self, ppm, size, offset):
        from PIL import Image
        import io
        sheet = Image.new("RGB", size, "white")
        with Image.open(io.BytesIO(ppm)) as im:
            sheet.paste(im, offset)
        out = io.BytesIO()
        sheet.save(out, "BMP")
        return out.getvalue()

    def pictures(self, stream, piece):
        """The pictures of a stream fed in pieces of the given size."""
        got = []
        reader = self.lib.PictureStream(lambda w, h, rgb: got.append((w, h, rgb)))
        for at in range(0, len(stream), piece):
            reader.feed(stream[at:at + piece])
        self.assertEqual(reader.pending(), 0)
        return got

    def test_sheets_match_what_pil_writes(self):
        # Row padding of 0 to 3 bytes; pictures smaller than, larger than
        # and beside the sheet, cut at every edge.
        sheets = [(339, 480), (480, 339), (5, 3), (6, 2), (7, 1), (1, 1)]
        sizes = [(349, 464), (4, 7), (1, 1), (600, 600)]
        offsets = [(0, 0), (-3, 5), (5, -3), (2, 1), (-1000, 0), (0, 1000)]
        # No period of 3: red, green and blue differ everywhere.
        pattern = bytes(range(0, 251, 7))
        ppms = [b"P6\n%d %d\n255\n" % (w, h) + (pattern * (w * h * 3 // len(pattern) + 1))[:w * h * 3]
                for w, h in sizes]
        for piece in (7, 65536):
            with self.subTest(piece=piece):
                self.assertEqual([(w, h) for w, h, _ in self.pictures(b"".join(ppms), piece)], sizes)
        for size, ppm, offset in ((s, p, o) for s in sheets for p in ppms for o in offsets):
            with self.subTest(sheet=size, picture=ppm[:12], offset=offset):
                (w, h, rgb), = self.pictures(ppm, 65536)
                self.assertEqual(self.lib.sheet_bmp(size, offset, w, h, rgb), self.reference(ppm, size, offset))

    def test_anything_but_binary_ppm_is_refused(self):
        for why, stream in (("gray", b"P5\n3 2\n255\n" + bytes(6)),
                            ("comment", b"P6\n# drawn\n3 2\n255\n" + bytes(18)),
                            ("no size", b"P6\n3\n255\n" + bytes(18)),
                            ("no header", b"\0" * 100)):
            with self.subTest(why=why):
                with self.assertRaises(self.lib.Refused):
                    self.pictures(stream, 65536)
        reader = self.lib.PictureStream(lambda w, h, rgb: None)
        reader.feed(b"P6\n3 2\n255\n" + bytes(10))
        self.assertNotEqual(reader.pending(), 0, "a cut picture stays pending")


class PageListing(unittest.TestCase):
    """The helper's reading of "mutool pages": the crop box wins over the
    media box, a quarter turn swaps the sides, nonsense is refused."""

    def test_listings(self):
        sys.path.insert(0, SCRIPTS)
        self.addCleanup(sys.path.remove, SCRIPTS)
        import z7printlib
        media = b'<MediaBox l="0" b="0" r="612" t="792" />\n'
        crop = b'<CropBox l="18" b="-36.5" r="594" t="756" />\n'

        def page(*lines):
            return b'<page pagenum="1">\n' + b"".join(lines) + b"</page>\n"
        cases = [
            ("media box", b"doc.pdf:\n" + page(media), [[0, 0, 612, 792, False]]),
            ("crop box first", page(media, crop), [[18, -36.5, 594, 756, False]]),
            ("quarter turn", page(media, b'<Rotate v="90" />\n'), [[0, 0, 612, 792, True]]),
            ("turned back", page(media, b'<Rotate v="-270" />\n'), [[0, 0, 612, 792, True]]),
            ("half turn", page(media, b'<Rotate v="180" />\n'), [[0, 0, 612, 792, False]]),
            ("bad turn", page(media, b'<Rotate v="9x" />\n'), [[0, 0, 612, 792, False]]),
            ("two pages", page(media) + page(crop), [[0, 0, 612, 792, False], [18, -36.5, 594, 756, False]]),
            ("unclosed page", page(media) + b'<page pagenum="2">\n' + media, [[0, 0, 612, 792, False]]),
            ("nothing", b"doc.pdf:\n", []),
        ]
        for why, listing, boxes in cases:
            with self.subTest(why=why):
                self.assertEqual(z7printlib.page_boxes(listing), boxes)
        for why, box in (("no box", b""), ("three sides", b'<MediaBox l="0" b="0" r="612" />\n'),
                         ("exponent", b'<MediaBox l="1e9" b="0" r="612" t="792" />\n')):
            with self.subTest(why=why):
                with self.assertRaises(z7printlib.Refused):
                    z7printlib.page_boxes(page(box))


class BoardPeer:
    """A board simulator's control socket: records each command line and
    answers "ok"."""

    def __init__(self, path):
        self.commands = []
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(4)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with conn:
                for line in conn.makefile("rb"):
                    self.commands.append(line.decode().strip())
                    conn.sendall(b"ok\n")

    def close(self):
        self.server.close()


class Printing(HelperCase):

    def start_print(self):
        proc = subprocess.Popen([HELPER, "--job=0", "--print", "-v"], stdout=subprocess.PIPE,
                                text=True, env=self.env())
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.kill)
        return proc

    def next_answer(self, proc):
        while True:
            line = proc.stdout.readline()
            if not line.startswith("*"):
                return line

    def printed_pages(self):
        if not os.path.isdir(self.printed):
            return []
        return sorted(os.listdir(self.printed))

    def test_pages_wait_for_the_signal_and_the_board_hears_of_each(self):
        sock = os.path.join(self.dir, "board.sock")
        peer = BoardPeer(sock)
        self.write_config("boardsim_socket = %s\n" % sock)
        self.prepare(MANY_PAGE_PDF)
        self.assertEqual(self.run_helper("--setup", "--pages=5,2,3").returncode, 0)
        proc = self.start_print()
        for n, page in enumerate((2, 3, 5), start=1):
            self.assertEqual(self.next_answer(proc), "page %d\n" % page)
            time.sleep(0.2)
            self.assertEqual(len(self.printed_pages()), n - 1, "printed before its release")
            proc.send_signal(signal.SIGUSR1)
        self.assertEqual(self.next_answer(proc), "total 3\n")
        self.assertEqual(proc.wait(timeout=30), 0)
        peer.close()
        self.assertEqual(peer.commands, ["print-begin", "print-end"] * 3)
        printed = self.printed_pages()
        self.assertEqual([re.search(r"page(\d+)\.pdf$", p).group(1) for p in printed], ["2", "3", "5"])
        for p in printed:
            self.assertEqual(pdfinfo(os.path.join(self.printed, p))[0], 1)

    def test_sigterm_ends_it_at_once(self):
        self.prepare(MANY_PAGE_PDF)
        proc = self.start_print()
        self.assertEqual(self.next_answer(proc), "page 1\n")
        proc.send_signal(signal.SIGTERM)
        self.assertNotEqual(proc.wait(timeout=5), 0)
        self.assertEqual(self.printed_pages(), [])

    def test_cups_gets_two_sided_pages_in_pairs(self):
        log = os.path.join(self.dir, "lp.log")
        fake_lp = os.path.join(self.dir, "lp")
        with open(fake_lp, "w") as f:
            f.write("#!/bin/sh\nfor a in \"$@\"; do printf '%%s ' \"$a\"; done >> %s\necho >> %s\n" % (log, log))
        os.chmod(fake_lp, 0o755)
        self.write_config("[printer]\nbackend = cups\nqueue = z7test\nlp = %s\n" % fake_lp)
        self.prepare(MANY_PAGE_PDF)
        self.assertEqual(self.run_helper("--setup", "--pages=1,2,4", "--duplex", "--scale=0,9",
                                         "--center", "--landscape").returncode, 0)
        proc = self.start_print()
        for page in (1, 2, 4):
            self.assertEqual(self.next_answer(proc), "page %d\n" % page)
            proc.send_signal(signal.SIGUSR1)
        self.assertEqual(self.next_answer(proc), "total 3\n")
        self.assertEqual(proc.wait(timeout=30), 0)
        with open(log) as f:
            calls = f.read().splitlines()
        self.assertEqual(len(calls), 2)
        for call, pages in zip(calls, ("1,2", "4")):
            self.assertIn("-d z7test ", call)
            self.assertIn("-P %s " % pages, call)
            for option in ("sides=two-sided-long-edge", "print-scaling=fit", "position=center", "landscape"):
                self.assertIn("-o %s " % option, call)
            self.assertTrue(call.endswith(self.slot("document.pdf") + " "), call)


class Office(HelperCase):
    """LibreOffice conversions: few, and sharing one listener."""

    @classmethod
    def setUpClass(cls):
        cls.shared = tempfile.mkdtemp(prefix="z7office-")
        # Word versions of the same text, exported by LibreOffice itself.
        for fmt in ("doc", "docx"):
            subprocess.run(["soffice", "-env:UserInstallation=file://%s/export-profile" % cls.shared,
                            "--headless", "--convert-to", fmt, "--outdir", cls.shared, ODT],
                           capture_output=True, timeout=240, check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, ignore_errors=True)

    def tearDown(self):
        pidfile = os.path.join(self.spool, "office-profile.pid")
        if os.path.exists(pidfile):
            with open(pidfile) as f:
                try:
                    os.killpg(int(f.read()), signal.SIGKILL)
                except OSError:
                    pass
        super().tearDown()

    def test_office_documents_become_pdfs(self):
        expected = {
            ODT: "application/vnd.oasis.opendocument.text",
            os.path.join(self.shared, "idxexample.doc"): "application/msword",
            os.path.join(self.shared, "idxexample.docx"):
                "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
        }
        for path, mime in expected.items():
            with self.subTest(path=os.path.basename(path)):
                self.prepare(path)
                self.assertEqual(self.answers("--class_name"), "office")
                self.assertEqual(self.answers("--mime_type"), mime)
                self.assertEqual(int(self.answers("--page_count")), pdfinfo(self.slot("document.pdf"))[0])
                self.assertGreaterEqual(int(self.answers("--page_count")), 3)
        with open(os.path.join(self.spool, "office-profile", "user", "registrymodifications.xcu")) as f:
            prefs = f.read()
        self.assertRegex(prefs, r'DisableMacrosExecution" oor:op="fuse"><value>true')


MANY_PAGE_PDF = unpacked(MANY_PAGE_PDF_GZ)

if __name__ == "__main__":
    try:
        unittest.main(verbosity=2)
    finally:
        os.unlink(MANY_PAGE_PDF)
