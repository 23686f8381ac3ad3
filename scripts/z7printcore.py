"""The print helper's light runs: the queries, which answer from the
document's analysis stored by --prepare, and --setup.  They are most of
the kiosk's runs of the helper, so this module imports neither os nor
anything else beyond the interpreter's own start; z7printlib (the rest of
the helper, and its description) builds on it."""

import posix
import sys

DEFAULT_CONFIG = "/etc/z7/z7print.conf"

DEFAULTS = {
    "helper": {
        "spool": "/var/spool/z7print",
    },
    "printer": {
        # "cups" hands pages to a CUPS queue; "simulated" writes each
        # page as a PDF into sim_dir (development and tests).
        "backend": "cups",
        "queue": "z7",
        "lp": "/usr/bin/lp",
        "sim_dir": "/var/spool/z7print/printed",
        "sim_page_seconds": "0",
        # Board simulator control socket told print-begin / print-end.
        "boardsim_socket": "",
    },
    "limits": {
        "convert_seconds": "180",
        "render_seconds": "180",
        "memory_mb": "3072",
        "max_bytes": str(256 * 1024 * 1024),
        "max_pixels": str(100 * 1000 * 1000),
        "max_pages": "3000",
    },
    "office": {
        "soffice": "/usr/bin/soffice",
        # Keep one LibreOffice running and hand conversions to it.
        "server": "yes",
        "server_start_seconds": "60",
    },
    "preview": {
        # The print screen's preview area, in pixels.
        "width": "480",
        "height": "480",
        "workers": "2",
        # Shorter documents are drawn by one process (mutool drawing,
        # the helper placing the pages beside it): a second mutool's start
        # and fonts cost more than it saves on them.
        "split_pages": "64",
    },
    "tools": {
        "mutool": "/usr/bin/mutool",
        "img2pdf": "/usr/bin/img2pdf",
    },
}


LOG_WIDTH = 96          # a log line and its newline fit one 100-byte read

EXIT_REFUSED = 1
EXIT_USAGE = 2

verbose = False


class Refused(Exception):
    """The document or the job cannot be handled; the message says why."""


def log(message):
    if verbose:
        text = " ".join(str(message).split())
        sys.stdout.write("* " + text[:LOG_WIDTH - 2] + "\n")
        sys.stdout.flush()


def answer(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


# ---------------------------------------------------------------- settings

class Config:
    """The helper's INI file over DEFAULTS.  Read by hand: the queries must
    answer in milliseconds, and configparser with its imports costs more
    than the rest of a query.  Keys are case-insensitive; ";" or "#" start
    a comment, also after a value."""

    def __init__(self):
        self.data = {section: dict(keys) for section, keys in DEFAULTS.items()}
        try:
            # os.environ without os: the same bytes the file name was given as.
            with open(posix.environ.get(b"Z7PRINT_CONFIG", DEFAULT_CONFIG.encode())) as f:
                text = f.read()
        except OSError:
            return
        section = None
        for raw in text.splitlines():
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("[") and line.endswith("]"):
                section = self.data.setdefault(line[1:-1].strip().lower(), {})
                continue
            key, sep, value = line.partition("=")
            if not sep or section is None:
                raise Refused("bad configuration line: %s" % line)
            for mark in (" ;", " #", "\t;", "\t#"):
                value = value.split(mark)[0]
            section[key.strip().lower()] = value.strip()

    def get(self, section, key):
        return self.data[section][key]

    def number(self, section, key):
        try:
            return float(self.get(section, key))
        except ValueError:
            raise Refused("bad number for %s.%s" % (section, key))

    def flag(self, section, key):
        return self.get(section, key).lower() in ("1", "yes", "true", "on")


# Records in the slot: one "key value" line each, a box line per page.
# (json would cost its import on every query.)
INT_FIELDS = ("pages", "real_pages")
FLOAT_FIELDS = ("scale",)
FLAG_FIELDS = ("duplex", "center", "landscape")


def dump_record(data):
    lines = []
    for key, value in data.items():
        if key == "boxes":
            lines += ["box %r %r %r %r %d" % (l, b, r, t, turned) for l, b, r, t, turned in value]
        elif key == "pages" and isinstance(value, list):
            lines.append("page_list " + ",".join(map(str, value)))
        elif isinstance(value, bool):
            lines.append("%s %d" % (key, value))
        else:
            lines.append("%s %s" % (key, value))
    return "\n".join(lines) + "\n"


def load_record(text):
    data = {"boxes": []}
    for line in text.splitlines():
        key, _, value = line.partition(" ")
        if key == "box":
            l, b, r, t, turned = value.split()
            data["boxes"].append([float(l), float(b), float(r), float(t), turned == "1"])
        elif key == "page_list":
            data["pages"] = [int(p) for p in value.split(",") if p]
        elif key in INT_FIELDS:
            data[key] = int(value)
        elif key in FLOAT_FIELDS:
            data[key] = float(value)
        elif key in FLAG_FIELDS:
            data[key] = value == "1"
        else:
            data[key] = value
    return data


def join(folder, name):
    return folder + name if not folder or folder.endswith("/") else folder + "/" + name


class Records:
    """The records of one job slot: the document's analysis and the print
    options."""

    def __init__(self, config, job):
        self.dir = join(config.get("helper", "spool"), job)
        self.info_file = join(self.dir, "info")
        self.settings_file = join(self.dir, "settings")

    def info(self):
        try:
            with open(self.info_file) as f:
                info = load_record(f.read())
            if not info["boxes"] or info["pages"] != len(info["boxes"]):
                raise ValueError
            return info
        except (OSError, ValueError, KeyError):
            raise Refused("no prepared document")

    def settings(self, info):
        try:
            with open(self.settings_file) as f:
                return load_record(f.read())
        except (OSError, ValueError):
            return default_settings(info)

    def store(self, path, data):
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write(dump_record(data))
        posix.replace(tmp, path)


def default_settings(info):
    return {"pages": list(range(1, info["pages"] + 1)), "duplex": False,
            "scale": 1.0, "center": False, "landscape": False}


# ------------------------------------------------------- answers

def page_size(box):
    """Width and height in points as the page is seen (rotation applied)."""
    l, b, r, t, turned = box
    w, h = abs(r - l), abs(t - b)
    return (h, w) if turned else (w, h)


def bounding_box(info):
    l, b, r, t, turned = info["boxes"][0]
    if turned:
        w, h = page_size(info["boxes"][0])
        return "0,0,%d,%d" % (round(w), round(h))
    return "%d,%d,%d,%d" % (round(l), round(b), round(r), round(t))


# ---------------------------------------------------------------- setup

def parse_pages(text, count):
    pages = []
    for item in text.split(","):
        if not item.isdigit() or not 1 <= int(item) <= count:
            raise Refused("bad page list")
        pages.append(int(item))
    return sorted(set(pages))


def parse_scale(text):
    # Written in the kiosk's numeric locale: "0,89" and "0.89" alike.
    try:
        scale = float(text.replace(",", "."))
    except ValueError:
        raise Refused("bad scale")
    if not 0.01 <= scale <= 10:
        raise Refused("bad scale")
    return scale


def setup(slot, options):
    info = slot.info()
    settings = default_settings(info)
    if "pages" in options:
        settings["pages"] = parse_pages(options["pages"], info["pages"])
    if "scale" in options:
        settings["scale"] = parse_scale(options["scale"])
    for flag in ("duplex", "center", "landscape"):
        settings[flag] = flag in options
    slot.store(slot.settings_file, settings)
    log("pages %s duplex %s scale %.2f" % (",".join(map(str, settings["pages"])),
                                         settings["duplex"], settings["scale"]))


# ---------------------------------------------------------------- main

QUERIES = ("page_count", "real_page_count", "class_name", "mime_type", "bounding_box")
OPERATIONS = QUERIES + ("prepare", "setup", "preview", "print", "clear", "office-server")
SETUP_OPTIONS = ("pages", "duplex", "scale", "center", "landscape")
# Runs that start no tool: SIGTERM may end them as it likes, which spares
# them the signal module's imports (a third of a query's own time).
TOOL_FREE = QUERIES + ("setup",)


def parse(argv):
    """Options as a dict; the operation under key "op"."""
    global verbose
    options = {"job": "0"}
    for arg in argv:
        if arg == "-v":
            verbose = True
            continue
        if not arg.startswith("--"):
            raise ValueError("unexpected argument")
        name, eq, value = arg[2:].partition("=")
        if name in OPERATIONS:
            if "op" in options:
                raise ValueError("two operations")
            options["op"] = name
            if name == "prepare":
                if not eq or not value:
                    raise ValueError("--prepare needs a path")
                options["path"] = value
        elif name == "job" or name in SETUP_OPTIONS:
            options[name] = value
        else:
            raise ValueError("unknown option --%s" % name)
    if "op" not in options:
        raise ValueError("no operation")
    if not options["job"].isdigit():
        raise ValueError("bad job number")
    return options


def query(slot, op):
    info = slot.info()
    if op == "page_count":
        answer(str(info["pages"]))
    elif op == "real_page_count":
        answer(str(info["real_pages"]))
    elif op == "class_name":
        answer(info["class"])
    elif op == "mime_type":
        answer(info["mime"])
    else:
        answer(bounding_box(info))


def refusal(error):
    """The line that says why a run failed; always said, -v or not, so
    that the kiosk's log shows why."""
    text = " ".join(str(error).split()) if isinstance(error, Refused) else "internal error: %r" % error
    sys.stdout.write("* refused: " + text[:LOG_WIDTH - 11] + "\n")
    return EXIT_REFUSED


def main(argv):
    """Does a light run and returns its exit status; None when the run is
    for z7printlib."""
    try:
        options = parse(argv)
    except ValueError as e:
        sys.stderr.write("z7print: %s\n" % e)
        return EXIT_USAGE
    op = options["op"]
    if op not in TOOL_FREE:
        return None
    try:
        records = Records(Config(), options["job"])
        if op == "setup":
            setup(records, options)
        else:
            query(records, op)
    except Exception as e:
        return refusal(e)
    return 0
