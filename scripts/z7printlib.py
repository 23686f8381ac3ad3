"""The kiosk's print helper (run as z7print.py).

One run does one operation on a job slot (--job=N, the kiosk uses 0) below
the spool directory:

  --prepare=PATH     take a PDF, DOC, DOCX, ODT or JPEG into the slot's PDF
                     and analyse it once (pages, page boxes, class, type)
  --page_count, --real_page_count, --class_name, --mime_type,
  --bounding_box     answer from the stored analysis (one line on stdout)
  --setup [--pages=1,3] [--duplex] [--scale=0,89] [--center] [--landscape]
                     store the print options
  --preview          draw preview/preview-N.bmp for every page as it will
                     print with the stored options (--prepare has already
                     begun with the options the kiosk is likely to send)
  --print            for each selected page: write "page N", wait for
                     SIGUSR1, hand the page to the printer; end with
                     "total N"
  --clear            empty the slot
  --office-server    run the LibreOffice listener in the foreground (for
                     the boot service); conversions hand their work to it
  -v                 log what happens on lines that begin with '*'

Answers go to stdout; log lines are kept shorter than the kiosk's 100-byte
read buffer so that a log line never arrives in pieces.  Exit status 0 on
success, 1 when the document or the job is refused, 2 for bad options.

The document is untrusted: its path arrives as one argument and never
passes through a shell, it is copied into the slot under a fixed name
before any tool sees it, and every tool runs under time and memory limits
in its own process group, killed with it on SIGTERM.

Configuration: an INI file, /etc/z7/z7print.conf or the file named by
Z7PRINT_CONFIG; every key has a default (see DEFAULTS in z7printcore.py).
"""

import os
import sys

# The light runs' part: settings, records, options, answers.
from z7printcore import (EXIT_REFUSED, EXIT_USAGE, QUERIES, TOOL_FREE, Config, Records, Refused, answer,
                         bounding_box, default_settings, log, page_size, parse, query, refusal, setup)

# A4 in points.
A4_SHORT = 595.0
A4_LONG = 842.0

RELEASE_POLL_SECONDS = 0.2
EXIT_TOOL_NOT_STARTED = 127     # a tool's status when it could not be started
PIPE_BYTES = 1 << 20            # a streamed tool's pipe: two preview pictures

MIME = {
    "pdf": "application/pdf",
    "jpeg": "image/jpeg",
    "doc": "application/msword",
    "docx": "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "odt": "application/vnd.oasis.opendocument.text",
}
CLASS = {"pdf": "pdf", "jpeg": "image", "doc": "office", "docx": "office", "odt": "office"}

children = set()        # process groups to kill when we are terminated


def debian_packages():
    """Makes Debian's packages (PIL, img2pdf) importable: the launcher
    starts Python without its site directories."""
    if sys.flags.no_site and "site" not in sys.modules:
        import site
        site.main()


def on_terminate(signum, frame):
    for pgid in list(children):
        kill_group(pgid)
    os._exit(128 + signum)


# ---------------------------------------------------------------- settings

class Slot(Records):
    """The files of one job slot."""

    def __init__(self, config, job):
        super().__init__(config, job)
        self.pdf = os.path.join(self.dir, "document.pdf")
        self.preview_dir = os.path.join(self.dir, "preview")
        self.ahead_file = os.path.join(self.dir, "drawing-ahead")

    def clear(self):
        stop_drawing_ahead(self)
        os.makedirs(self.dir, exist_ok=True)
        for name in os.listdir(self.dir):
            path = os.path.join(self.dir, name)
            if os.path.isdir(path) and not os.path.islink(path):
                remove_tree(path)
            else:
                os.unlink(path)


def remove_tree(path):
    """Removes a folder and all below it as far as it can, never following
    a link.  (shutil's imports cost more than a whole query.)"""
    try:
        entries = list(os.scandir(path))
    except OSError:
        return
    for entry in entries:
        try:
            if entry.is_dir(follow_symlinks=False):
                remove_tree(entry.path)
            else:
                os.unlink(entry.path)
        except OSError:
            pass
    try:
        os.rmdir(path)
    except OSError:
        pass


# ------------------------------------------------------- limited children

def limited(config, seconds_key, cpu_limit=True):
    """preexec function and timeout for a tool run under our limits: its
    own process group (killed as a whole), address space, CPU time."""
    import resource
    seconds = config.number("limits", seconds_key)
    memory = int(config.number("limits", "memory_mb") * 1024 * 1024)

    def apply_limits():
        os.setsid()
        resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
        if cpu_limit:
            cpu = int(seconds) + 5
            resource.setrlimit(resource.RLIMIT_CPU, (cpu, cpu + 5))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    return apply_limits, seconds


def run_tool(config, argv, seconds_key="convert_seconds", cwd=None, feed=None):
    """Runs argv (no shell) under the limits; Refused when it fails or
    takes too long.  Returns its standard output, or hands each piece of
    it to feed as it arrives.  Started by hand: the subprocess module's
    imports cost more than the page count it runs."""
    import time
    preexec, seconds = limited(config, seconds_key)
    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()
    if feed:
        widen(out_r)
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        exec_tool(argv, cwd, preexec, out_w, err_w)
    os.close(out_w)
    os.close(err_w)
    children.add(pid)
    ended = None
    try:
        ended = collect(pid, (out_r, err_r), time.monotonic() + seconds, feed)
    finally:
        if ended is None:       # past the deadline, or feed refused the output
            kill_group(pid)
            os.waitpid(pid, 0)
        children.discard(pid)
        os.close(out_r)
        os.close(err_r)
    if ended is None:
        raise Refused("%s took longer than %g s" % (os.path.basename(argv[0]), seconds))
    code, out, err = ended
    if code != 0:
        first = err.decode("utf-8", "replace").strip().splitlines()[-1:] or [""]
        raise Refused("%s failed (%s) %s" % (os.path.basename(argv[0]), code, first[0]))
    return out


def widen(pipe):
    """Room for whole pictures in the pipe: the tool draws on while we
    place what it drew, instead of both taking turns every 64 kB."""
    import fcntl
    try:
        fcntl.fcntl(pipe, fcntl.F_SETPIPE_SZ, PIPE_BYTES)
    except OSError:
        pass        # the system's limit is lower: slower, no less right


def exec_tool(argv, cwd, preexec, out_w, err_w):
    """In the forked child: standard streams, no other inherited file,
    the signals Python ignores back to their defaults, the limits; then
    the tool.  Never returns."""
    try:
        signals = signal_module()
        for number in (signals.SIGPIPE, signals.SIGXFSZ):
            signals.signal(number, signals.SIG_DFL)
        os.dup2(os.open(os.devnull, os.O_RDONLY), 0)
        os.dup2(out_w, 1)
        os.dup2(err_w, 2)
        os.closerange(3, os.sysconf("SC_OPEN_MAX"))
        if cwd:
            os.chdir(cwd)
        preexec()
        os.execv(argv[0], argv)
    except BaseException as e:
        os.write(2, ("cannot start it: %s\n" % e).encode("utf-8", "replace"))
    os._exit(EXIT_TOOL_NOT_STARTED)


def collect(pid, fds, deadline, feed=None):
    """Reads the tool's output streams to their ends (stdout through feed
    when given) and waits for the tool: (exit code, stdout, stderr), or
    None once the deadline passed."""
    import select
    import time
    chunks = {fd: [] for fd in fds}
    take = {fd: chunks[fd].append for fd in fds}
    if feed:
        take[fds[0]] = feed
    poller = select.poll()
    for fd in fds:
        poller.register(fd, select.POLLIN)
    reading = len(fds)
    while reading:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        for fd, _ in poller.poll(max(1, int(left * 1000))):
            data = os.read(fd, PIPE_BYTES)
            if data:
                take[fd](data)
            else:
                poller.unregister(fd)
                reading -= 1
    # Streams closed: the tool is ending, or left a child holding nothing.
    pause = 0.0005
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() >= deadline:
            return None
        time.sleep(pause)
        pause = min(pause * 2, 0.05)
    return (os.waitstatus_to_exitcode(status),) + tuple(b"".join(chunks[fd]) for fd in fds)


def signal_module():
    """The C module under signal: the same functions and numbers, without
    the enum wrappers whose import costs several milliseconds a run."""
    import _signal
    return _signal


def kill_group(pgid):
    try:
        os.killpg(pgid, signal_module().SIGKILL)
    except OSError:
        pass


# ---------------------------------------------------------------- prepare

def detect_kind(fd):
    """The document's kind from its content, never from its name."""
    head = os.pread(fd, 4096, 0)
    if b"%PDF-" in head[:1024]:
        return "pdf"
    if head.startswith(b"\xff\xd8\xff"):
        return "jpeg"
    if head.startswith(b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"):
        return "doc" if is_word_compound(fd) else None
    if head.startswith(b"PK\x03\x04"):
        return zip_kind(fd)
    if head.lstrip().startswith(b"<?xml") and \
            b'office:mimetype="application/vnd.oasis.opendocument.text"' in head:
        return "odt"   # flat ODT
    return None


def is_word_compound(fd):
    # A Word file's compound directory names its "WordDocument" stream.
    name = "WordDocument".encode("utf-16-le")
    size = os.fstat(fd).st_size
    offset = 0
    while offset < size:
        chunk = os.pread(fd, 1 << 20, offset)
        if name in chunk:
            return True
        offset += len(chunk) - len(name)
        if len(chunk) < (1 << 20):
            break
    return False


def zip_kind(fd):
    import zipfile
    try:
        with zipfile.ZipFile(os.fdopen(os.dup(fd), "rb")) as z:
            names = set(z.namelist())
            if "mimetype" in names and \
                    z.read("mimetype").strip() == b"application/vnd.oasis.opendocument.text":
                return "odt"
            if "word/document.xml" in names:
                return "docx"
    except (zipfile.BadZipFile, OSError, RuntimeError):
        pass
    return None


def copy_source(fd, target, max_bytes):
    copied = 0
    os.lseek(fd, 0, os.SEEK_SET)    # the kind checks may have moved it
    with open(target, "wb") as out:
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            copied += len(chunk)
            if copied > max_bytes:
                raise Refused("document larger than %d bytes" % max_bytes)
            out.write(chunk)


def prepare(config, slot, path):
    slot.clear()
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except OSError as e:
        raise Refused("cannot open the document: %s" % e.strerror)
    try:
        import stat
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise Refused("not a regular file")
        kind = detect_kind(fd)
        if kind is None:
            raise Refused("not a PDF, DOC, DOCX, ODT or JPEG document")
        log("%s document" % kind)
        source = os.path.join(slot.dir, "source." + kind)
        copy_source(fd, source, int(config.number("limits", "max_bytes")))
    finally:
        os.close(fd)
    if kind == "pdf":
        os.replace(source, slot.pdf)
    elif kind == "jpeg":
        convert_jpeg(config, source, slot.pdf)
    else:
        convert_office(config, slot, source)
    info = analyse(config, slot.pdf)
    info.update({"kind": kind, "class": CLASS[kind], "mime": MIME[kind]})
    if os.path.exists(source):
        os.unlink(source)
    slot.store(slot.info_file, info)
    log("prepared %d pages" % info["pages"])
    draw_ahead(config, slot, info)


def convert_jpeg(config, source, target):
    debian_packages()
    from PIL import Image
    try:
        with Image.open(source) as im:   # reads the header only
            width, height = im.size
    except Exception:
        raise Refused("broken picture")
    if width * height > config.number("limits", "max_pixels"):
        raise Refused("picture of %dx%d pixels is too large" % (width, height))
    # img2pdf embeds the JPEG data as it is: no re-encoding, no decoding,
    # so it runs in this process.  It turns the page as the picture's EXIF
    # orientation says, and ignores an orientation that makes no sense.
    import img2pdf
    try:
        data = img2pdf.convert(source, rotation=img2pdf.Rotation.ifvalid)
    except Exception as e:
        raise Refused("broken picture: %s" % e)
    with open(target, "wb") as f:
        f.write(data)


def analyse(config, pdf):
    """Page count and every page's box, read once by mutool."""
    out = run_tool(config, [config.get("tools", "mutool"), "pages", pdf])
    boxes = page_boxes(out)
    if not boxes:
        raise Refused("document without pages")
    if len(boxes) > config.number("limits", "max_pages"):
        raise Refused("document of %d pages is too long" % len(boxes))
    return {"pages": len(boxes), "real_pages": len(boxes), "boxes": boxes}


def page_boxes(listing):
    """[l, b, r, t, turned] of every page in the listing of "mutool pages":
    its crop box, else its media box.  Read with plain string searches:
    the re module's import costs as much as the listing."""
    boxes = []
    at = listing.find(b"<page pagenum=")
    while at >= 0:
        end = listing.find(b"</page>", at)
        if end < 0:
            break
        page = listing[at:end]
        box = first(page, b'<CropBox l="', box_numbers) or first(page, b'<MediaBox l="', box_numbers)
        if not box:
            raise Refused("page without a box")
        rotate = first(page, b'<Rotate v="', whole_number)
        boxes.append(box + [rotate is not None and rotate % 180 != 0])
        at = listing.find(b"<page pagenum=", end)
    return boxes


def first(text, opening, read):
    """What read makes of the text after the first opening it accepts."""
    at = text.find(opening)
    while at >= 0:
        value = read(text[at + len(opening):])
        if value is not None:
            return value
        at = text.find(opening, at + 1)
    return None


def box_numbers(text):
    """l, b, r, t of 'L" b="B" r="R" t="T"' (the text after l=")."""
    values = []
    for attribute in (b"", b' b="', b' r="', b' t="'):
        if not text.startswith(attribute):
            return None
        end = text.find(b'"', len(attribute))
        value = text[len(attribute):end]
        if end < 0 or not value or value.strip(b"-0123456789."):
            return None
        values.append(float(value))
        text = text[end + 1:]
    return values


def whole_number(text):
    """The integer before the closing quote, or None."""
    end = text.find(b'"')
    value = text[:end]
    digits = value[1:] if value.startswith(b"-") else value
    return int(value) if end >= 0 and digits.isdigit() else None


# ---------------------------------------------------------------- office

def office_profile(config):
    profile = os.path.join(config.get("helper", "spool"), "office-profile")
    user = os.path.join(profile, "user")
    prefs = os.path.join(user, "registrymodifications.xcu")
    if not os.path.exists(prefs):
        os.makedirs(user, exist_ok=True)
        # Documents from strangers: never run their macros.
        with open(prefs, "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n'
                    '<oor:items xmlns:oor="http://openoffice.org/2001/registry" '
                    'xmlns:xs="http://www.w3.org/2001/XMLSchema" '
                    'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">\n'
                    '<item oor:path="/org.openoffice.Office.Common/Security/Scripting">'
                    '<prop oor:name="MacroSecurityLevel" oor:op="fuse"><value>3</value></prop></item>\n'
                    '<item oor:path="/org.openoffice.Office.Common/Security/Scripting">'
                    '<prop oor:name="DisableMacrosExecution" oor:op="fuse"><value>true</value></prop></item>\n'
                    '<item oor:path="/org.openoffice.Office.Common/Misc">'
                    '<prop oor:name="FirstRun" oor:op="fuse"><value>false</value></prop></item>\n'
                    '</oor:items>\n')
    return profile


def office_pipe_name(profile):
    import hashlib
    return "z7office" + hashlib.sha1(profile.encode()).hexdigest()[:12]


def office_argv(config, profile, *extra):
    return [config.get("office", "soffice"), "-env:UserInstallation=file://" + profile,
            "--headless", "--invisible", "--nologo", "--norestore", "--nolockcheck"] + list(extra)


def office_pidfile(profile):
    return profile + ".pid"


def office_running(profile):
    try:
        with open(office_pidfile(profile)) as f:
            pgid = int(f.read())
    except (OSError, ValueError):
        return None
    return pgid if alive(pgid) else None


def office_socket(profile):
    return "/tmp/OSL_PIPE_%d_%s" % (os.getuid(), office_pipe_name(profile))


def office_ready(profile):
    # The listener makes its socket once it accepts work.  Connecting to
    # it to check would start a bridge handshake that stalls the listener.
    import stat
    try:
        return stat.S_ISSOCK(os.stat(office_socket(profile)).st_mode)
    except OSError:
        return False


def start_office(config, profile):
    """Starts the LibreOffice listener that later conversions hand their
    work to, and waits until it listens.  Returns its process group."""
    import subprocess
    import time
    # The listener lives long: its memory is bounded, its CPU time is not;
    # each conversion is bounded by the time its client may wait.
    preexec, _ = limited(config, "convert_seconds", cpu_limit=False)
    try:
        os.unlink(office_socket(profile))   # left by a listener that was killed
    except OSError:
        pass
    proc = subprocess.Popen(
        office_argv(config, profile, "--accept=pipe,name=%s;urp;" % office_pipe_name(profile),
                    # A blank document held open keeps the listener alive:
                    # without one it ends after the first conversion.
                    "private:factory/swriter"),
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        preexec_fn=preexec)
    with open(office_pidfile(profile), "w") as f:
        f.write(str(proc.pid))
    deadline = time.monotonic() + config.number("office", "server_start_seconds")
    while time.monotonic() < deadline:
        if office_ready(profile):
            return proc.pid
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    kill_group(proc.pid)
    return None


def convert_office(config, slot, source):
    profile = office_profile(config)
    server = None
    if config.flag("office", "server"):
        server = office_running(profile)
        if server is None or not office_ready(profile):
            if server is not None:
                kill_group(server)
            log("starting LibreOffice")
            server = start_office(config, profile)
    try:
        # With the listener up this hands the work over and waits for it;
        # without it, it converts on its own (one-shot LibreOffice).
        run_tool(config, office_argv(config, profile, "--convert-to", "pdf",
                                     "--outdir", slot.dir, source), cwd=slot.dir)
    except Refused:
        # The listener may still be busy with the document: stop it too.
        if server is not None:
            kill_group(server)
        raise
    produced = os.path.splitext(source)[0] + ".pdf"
    if not os.path.exists(produced):
        raise Refused("LibreOffice made no PDF")
    os.replace(produced, slot.pdf)


def office_server(config):
    """Runs the listener in the foreground until it ends."""
    profile = office_profile(config)
    pgid = start_office(config, profile)
    if pgid is None:
        raise Refused("LibreOffice did not start")
    import signal
    import time
    signal.signal(signal.SIGTERM, lambda s, f: (kill_group(pgid), os._exit(0)))
    while True:
        try:
            os.killpg(pgid, 0)
        except OSError:
            return
        time.sleep(1)


# ---------------------------------------------------------------- setup

# ---------------------------------------------------------------- preview

def sheet_size(settings):
    return (A4_LONG, A4_SHORT) if settings["landscape"] else (A4_SHORT, A4_LONG)


def preview(config, slot):
    info = slot.info()
    settings = slot.settings(info)
    if drawn_ahead(slot, settings):
        log("previews were drawn ahead")
        return
    stop_drawing_ahead(slot)
    draw_previews(config, slot, info, settings)


def draw_previews(config, slot, info, settings):
    sheet_w, sheet_h = sheet_size(settings)
    px_per_pt = min(config.number("preview", "width") / sheet_w,
                    config.number("preview", "height") / sheet_h)
    os.makedirs(slot.preview_dir, exist_ok=True)
    try:
        os.unlink(os.path.join(slot.dir, DONE_MARK))
    except OSError:
        pass
    pages = list(range(1, info["pages"] + 1))
    workers = max(1, min(int(config.number("preview", "workers")), len(pages)))
    if len(pages) < config.number("preview", "split_pages"):
        workers = 1
    # One process per core, taking every other page: neighbouring pages
    # cost alike, so the halves end together.
    groups = [pages[i::workers] for i in range(workers)]
    pids = []
    for group in groups[1:]:
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                draw_pages(config, slot, info, settings, px_per_pt, group)
            except BaseException as e:
                log("preview failed: %s" % e)
                code = EXIT_REFUSED
            sys.stdout.flush()
            os._exit(code)
        pids.append(pid)
        children.add(pid)
    failed = None
    try:
        draw_pages(config, slot, info, settings, px_per_pt, groups[0])
    except Refused as e:
        failed = e
    for pid in pids:
        _, status = os.waitpid(pid, 0)
        children.discard(pid)
        if status != 0 and failed is None:
            failed = Refused("preview failed")
    if failed:
        raise failed
    # Whole or not at all: --preview reads the mark the moment it appears,
    # and an empty one made it draw every page again.
    done = os.path.join(slot.dir, DONE_MARK)
    with open(done + ".tmp", "w") as f:
        f.write(preview_key(settings))
    os.replace(done + ".tmp", done)
    log("previews of %d pages" % len(pages))


# ------------------------------------------------------ drawing ahead
#
# The kiosk asks for the page box, the class and the page count, stores
# its settings and only then asks for the previews: several runs of this
# helper in which the second core idles.  So --prepare guesses the
# settings the kiosk's driver will compute from those answers and starts
# drawing at once in the background; --preview with those settings then
# only waits for the drawing to finish, and any other settings stop it.

DONE_MARK = "preview.drawn"
DRAWN_POLL_SECONDS = 0.001


def likely_settings(info):
    """What the kiosk's driver sends after --setup for this document when
    the customer has changed nothing: fit when the page does not fit A4
    (with a margin for pictures and oversized pages), centred when fitted
    or a picture, landscape when the page is wider than high."""
    x1, y1, x2, y2 = (int(v) for v in bounding_box(info).split(","))
    w, h = abs(x2 - x1), abs(y2 - y1)
    if w == 0 or h == 0:
        return None
    landscape = h < w
    sheet_w, sheet_h = (A4_LONG, A4_SHORT) if landscape else (A4_SHORT, A4_LONG)
    image = info["class"] == "image"
    margin = 72 if image or w > sheet_w or h > sheet_h else 0
    factor = min(sheet_h / (h + margin), sheet_w / (w + margin))
    settings = default_settings(info)
    if factor < 1:
        settings.update(scale=float("%.2f" % factor), center=True)
    else:
        settings.update(center=image)
    settings["landscape"] = landscape
    return settings


def preview_key(settings):
    return "%.4f %d %d" % (settings["scale"], settings["center"], settings["landscape"])


def draw_ahead(config, slot, info):
    settings = likely_settings(info)
    if settings is None:
        return
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        code = EXIT_REFUSED
        try:
            os.setsid()
            quiet = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(quiet, fd)
            draw_previews(config, slot, info, settings)
            code = 0
        except BaseException:
            pass
        os._exit(code)
    with open(slot.ahead_file, "w") as f:
        f.write("%d %s" % (pid, preview_key(settings)))


def drawer_ahead(slot):
    try:
        with open(slot.ahead_file) as f:
            pid, key = f.read().split(" ", 1)
        return int(pid), key
    except (OSError, ValueError):
        return None, None


def alive(pid):
    # Not kill(pid, 0): an ended drawer that nobody reaps (its parent, the
    # helper that started it, is gone) stays a zombie and would look alive.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def drawn_ahead(slot, settings):
    import time
    pid, key = drawer_ahead(slot)
    if pid is None or key != preview_key(settings):
        return False
    done = os.path.join(slot.dir, DONE_MARK)
    # The kiosk waits on this run: look often, a look costs microseconds.
    while not os.path.exists(done) and alive(pid):
        time.sleep(DRAWN_POLL_SECONDS)
    try:
        with open(done) as f:
            return f.read() == key
    except OSError:
        return False


def stop_drawing_ahead(slot):
    import time
    signal = signal_module()
    pid, _ = drawer_ahead(slot)
    if pid is None:
        return
    try:
        os.killpg(pid, signal.SIGTERM)   # each process then kills its tools
    except OSError:
        pass
    deadline = time.monotonic() + 5
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.005)
    kill_group(pid)
    try:
        os.unlink(slot.ahead_file)
    except OSError:
        pass


def draw_pages(config, slot, info, settings, px_per_pt, pages):
    """Draws pages with mutool at the size they will have on the sheet and
    places each on a white sheet as it will lie there, as it arrives: the
    pictures come through a pipe, never through files."""
    sheet_w, sheet_h = sheet_size(settings)
    scale = settings["scale"]
    dpi = 72.0 * px_per_pt * scale
    size = (max(1, round(sheet_w * px_per_pt)), max(1, round(sheet_h * px_per_pt)))
    waiting = list(pages)

    def place(width, height, rgb):
        if not waiting:
            raise Refused("mutool drew more pages than asked")
        page = waiting.pop(0)
        w, h = page_size(info["boxes"][page - 1])
        if settings["center"]:
            x, y = (sheet_w - w * scale) / 2, (sheet_h - h * scale) / 2
        else:
            x, y = 0.0, 0.0
        target = os.path.join(slot.preview_dir, "preview-%d.bmp" % page)
        with open(target + ".tmp", "wb") as f:
            f.write(sheet_bmp(size, (round(x * px_per_pt), round(y * px_per_pt)), width, height, rgb))
        os.replace(target + ".tmp", target)
    stream = PictureStream(place)
    run_tool(config, [config.get("tools", "mutool"), "draw", "-q", "-F", "pnm", "-c", "rgb",
                      "-r", "%.4f" % dpi, "-o", "-", slot.pdf, ",".join(map(str, pages))],
             seconds_key="render_seconds", feed=stream.feed)
    if waiting or stream.pending():
        raise Refused("mutool drew %d of %d pages" % (len(pages) - len(waiting), len(pages)))


class PictureStream:
    """Splits the binary PPMs mutool writes one after the other ("-F pnm
    -c rgb -o -") and hands each picture to place(width, height, rgb)."""

    HEADER_MAX = 64

    def __init__(self, place):
        self.place = place
        self.buffer = bytearray()

    def feed(self, data):
        self.buffer += data
        while True:
            picture = self.header()
            if picture is None:
                return
            start, width, height = picture
            end = start + width * height * 3
            if len(self.buffer) < end:
                return
            rgb = bytes(self.buffer[start:end])
            del self.buffer[:end]
            self.place(width, height, rgb)

    def header(self):
        """(pixel offset, width, height) of the picture at the front, None
        while its header has not all arrived."""
        fields = bytes(self.buffer[:self.HEADER_MAX]).split(b"\n", 3)
        if len(fields) < 4:
            if len(self.buffer) < self.HEADER_MAX and b"P6\n".startswith(bytes(self.buffer[:3])):
                return None
            raise Refused("mutool wrote no picture")
        size = fields[1].split(b" ")
        if fields[0] != b"P6" or fields[2] != b"255" or len(size) != 2 or \
                not all(v.isdigit() and int(v) > 0 for v in size):
            raise Refused("mutool wrote no picture")
        return len(fields[0]) + len(fields[1]) + len(fields[2]) + 3, int(size[0]), int(size[1])

    def pending(self):
        return len(self.buffer)


# The preview files: 24-bit BMP, rows from the bottom up, each padded to
# four bytes, 96 dpi; byte for byte what PIL writes.
BMP_HEADER_BYTES = 14 + 40
BMP_PIXELS_PER_METRE = 3780
WHITE = b"\xff"


def sheet_bmp(size, offset, width, height, rgb):
    """The BMP file of a white sheet of size with the picture (width x
    height RGB pixels) at offset, cut at the sheet's edges.  Without PIL:
    its import alone costs more than a preview page."""
    import struct
    sheet_w, sheet_h = size
    x, y = offset
    stride = (sheet_w * 3 + 3) & ~3
    pad = bytes(stride - sheet_w * 3)
    bgr = bytearray(rgb)
    bgr[0::3] = rgb[2::3]
    bgr[2::3] = rgb[0::3]
    pixels = memoryview(bgr)
    left, right = max(0, x), min(sheet_w, x + width)    # the picture's columns on the sheet
    blank = WHITE * (sheet_w * 3) + pad
    before = WHITE * (left * 3)
    after = WHITE * ((sheet_w - right) * 3) + pad
    rows = []
    for row in range(sheet_h - 1, -1, -1):
        line = row - y
        if 0 <= line < height and left < right:
            start = (line * width + left - x) * 3
            rows += (before, pixels[start:start + (right - left) * 3], after)
        else:
            rows.append(blank)
    image = stride * sheet_h
    header = struct.pack("<2sIIIIIIHHIIIIII", b"BM", BMP_HEADER_BYTES + image, 0, BMP_HEADER_BYTES,
                         40, sheet_w, sheet_h, 1, 24, 0, image,
                         BMP_PIXELS_PER_METRE, BMP_PIXELS_PER_METRE, 0, 0)
    return header + b"".join(rows)


# ---------------------------------------------------------------- print

class BoardLink:
    """The board simulator's control socket: one command per line, one
    answer line beginning "ok" or "error"."""

    def __init__(self, path):
        self.path = path

    def tell(self, command):
        if not self.path:
            return
        import socket
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(5)
                s.connect(self.path)
                s.sendall((command + "\n").encode())
                reply = s.makefile("rb").readline().decode("utf-8", "replace").strip()
        except OSError as e:
            log("board simulator: %s" % e)
            return
        if not reply.startswith("ok"):
            log("board simulator: %s -> %s" % (command, reply))


class SimulatedPrinter:
    """Writes each printed page as a PDF into a directory."""

    def __init__(self, config, slot):
        import time
        self.config = config
        self.slot = slot
        self.dir = config.get("printer", "sim_dir")
        self.seconds = config.number("printer", "sim_page_seconds")
        self.board = BoardLink(config.get("printer", "boardsim_socket"))
        self.stamp = time.strftime("%Y%m%d-%H%M%S") + "-%d" % os.getpid()
        self.count = 0
        os.makedirs(self.dir, exist_ok=True)

    def sheet(self, pages, settings):
        import time
        for page in pages:
            self.board.tell("print-begin")
            self.count += 1
            target = os.path.join(self.dir, "%s-%03d-page%d.pdf" % (self.stamp, self.count, page))
            run_tool(self.config, [self.config.get("tools", "mutool"), "merge", "-o", target,
                                   self.slot.pdf, str(page)])
            if self.seconds > 0:
                time.sleep(self.seconds)
            self.board.tell("print-end")
            log("printed page %d" % page)

    def finish(self):
        pass


class CupsPrinter:
    """Hands pages to a CUPS queue; two-sided pages go as pairs, so that
    they land on the two sides of one sheet."""

    def __init__(self, config, slot):
        self.config = config
        self.slot = slot

    def sheet(self, pages, settings):
        options = ["-o", "media=A4",
                   "-o", "sides=" + ("two-sided-long-edge" if settings["duplex"] else "one-sided"),
                   "-o", "print-scaling=" + ("fit" if settings["scale"] < 1 else "none")]
        if settings["center"]:
            options += ["-o", "position=center"]
        if settings["landscape"]:
            options += ["-o", "landscape"]
        run_tool(self.config, [self.config.get("printer", "lp"), "-d", self.config.get("printer", "queue"),
                               "-t", "z7", "-P", ",".join(map(str, pages))] + options +
                 ["--", self.slot.pdf])
        log("sent page(s) %s to CUPS" % ",".join(map(str, pages)))

    def finish(self):
        pass


def print_job(config, slot):
    import signal
    info = slot.info()
    settings = slot.settings(info)
    backend = config.get("printer", "backend")
    printer = SimulatedPrinter(config, slot) if backend == "simulated" else CupsPrinter(config, slot)
    # SIGUSR1 stays pending until we wait for it: a release that arrives
    # before we wait is never lost.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})

    def released():
        # SIGTERM stays deliverable: waiting in slices lets its handler run.
        while signal.sigtimedwait({signal.SIGUSR1}, RELEASE_POLL_SECONDS) is None:
            pass
    printed = 0
    pending = []
    sides = 2 if settings["duplex"] and backend != "simulated" else 1
    for page in settings["pages"]:
        answer("page %d" % page)
        released()
        pending.append(page)
        if len(pending) == sides:
            printer.sheet(pending, settings)
            printed += len(pending)
            pending = []
    if pending:
        printer.sheet(pending, settings)
        printed += len(pending)
    printer.finish()
    answer("total %d" % printed)


# ---------------------------------------------------------------- main

def main(argv):
    try:
        options = parse(argv)
    except ValueError as e:
        sys.stderr.write("z7print: %s\n" % e)
        return EXIT_USAGE
    op = options["op"]
    if op not in TOOL_FREE:
        signal = signal_module()
        signal.signal(signal.SIGTERM, on_terminate)
    try:
        config = Config()
        slot = Slot(config, options["job"])
        if op in QUERIES:
            query(slot, op)
        elif op == "prepare":
            try:
                prepare(config, slot, options["path"])
            except BaseException:
                slot.clear()
                raise
        elif op == "setup":
            setup(slot, options)
        elif op == "preview":
            preview(config, slot)
        elif op == "print":
            print_job(config, slot)
        elif op == "clear":
            slot.clear()
        elif op == "office-server":
            office_server(config)
    except Exception as e:
        return refusal(e)
    return 0
