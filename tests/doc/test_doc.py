"""The user guide and the manual pages as an administrator meets them: every link of
the guide leads somewhere, every page renders cleanly, the settings page names every
key the programs read, and --help says what the manual page says."""
import html.parser
import importlib.util
import os
import pathlib
import re
import subprocess
import urllib.parse

import pytest

SRC = pathlib.Path(os.environ.get("QUORIN_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BIN = pathlib.Path(os.environ.get("QUORIN_BIN_DIR", SRC / "build" / "bin"))
MAN_OUT = pathlib.Path(os.environ.get("QUORIN_MAN_OUT", SRC / "build" / "man"))
GUIDE = BIN / "guide"
MAN_PAGES = ["QuorinSvc.8", "QuorinSvcCtl.8", "QuorinSvcMon.1", "QuorinTty.1", "quorin-server.ini.5"]


def load_mangen():
    spec = importlib.util.spec_from_file_location("mangen", SRC / "doc" / "man" / "mangen.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


mangen = load_mangen()


# ---- the guide ----

class PageScan(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.refs = []   # (tag, attribute, value)
        self.anchors = set()

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if name in ("id", "name") and value:
                self.anchors.add(value)
            if name in ("href", "src") and value is not None:
                self.refs.append((tag, name, value))


def scan(path):
    p = PageScan()
    p.feed(path.read_text(encoding="utf-8"))
    return p


def guide_pages():
    return sorted(GUIDE.glob("*.htm"))


def test_the_guide_is_copied_next_to_the_programs_with_the_pages_the_monitor_opens():
    for page in ("index.htm", "database.htm"):
        assert (GUIDE / page).is_file(), f"{GUIDE / page} missing"


@pytest.mark.parametrize("page", [p.name for p in sorted((SRC / "doc" / "guide").glob("*.htm"))])
def test_every_link_of_a_guide_page_resolves_without_a_network(page):
    path = GUIDE / page
    problems = []
    for tag, attr, value in scan(path).refs:
        url = urllib.parse.urlsplit(value)
        if url.scheme or url.netloc:
            # The guide is read where the server runs, often without a way out.
            problems.append(f"{tag} {attr}={value}: not a local file")
            continue
        target = (path.parent / urllib.parse.unquote(url.path)).resolve() if url.path else path
        if not target.is_file():
            problems.append(f"{tag} {attr}={value}: {target} does not exist")
        elif url.fragment and url.fragment not in scan(target).anchors:
            problems.append(f"{tag} {attr}={value}: no anchor #{url.fragment} in {target.name}")
    assert not problems, "\n".join(problems)


def test_every_page_and_picture_of_the_guide_is_reached_from_the_index():
    reached, todo = set(), ["index.htm"]
    while todo:
        name = todo.pop()
        if name in reached:
            continue
        reached.add(name)
        if name.endswith(".htm"):
            for _, _, value in scan(GUIDE / name).refs:
                target = urllib.parse.urlsplit(value).path
                if target:
                    todo.append(os.path.normpath(target))
    shipped = {str(p.relative_to(GUIDE)) for p in GUIDE.rglob("*") if p.is_file()}
    assert shipped - reached == set(), "files of the guide that no page leads to"


# ---- the manual pages ----

@pytest.mark.parametrize("page", MAN_PAGES)
def test_manual_page_renders_without_warnings(page):
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MANPAGER="cat", PAGER="cat")
    r = subprocess.run(["man", "--warnings", "-l", str(MAN_OUT / page)], env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stderr == "", r.stderr
    name = page.rsplit(".", 1)[0]
    assert re.search(r"^NAME\n\s+" + re.escape(name) + r" - ", r.stdout, re.M), r.stdout[:400]


@pytest.mark.parametrize("source, expected", [
    (".starts with a dot", "\\&.starts with a dot"),
    ("'starts with a quote", "\\(aqstarts with a quote"),
    ("a-b \\\\ c", "a\\-b \\e c"),
    ("**bold** *italic* \\* star", "\\fBbold\\fR \\fIitalic\\fR * star"),
])
def test_troff_text_is_escaped_so_it_never_becomes_a_request(source, expected):
    assert mangen.troff_inline(source) == expected


# ---- the settings page against the code ----

SECTIONS = ("TCPIP", "LOG", "SSL")


def keys_in_code():
    """(section, key) pairs the programs read or write: literal "SECTION", "Key" pairs
    anywhere in the sources, and the pool keys of the settings schema."""
    keys = set()
    pair = re.compile(r'"(%s)"\s*,\s*"([^"]+)"' % "|".join(SECTIONS), re.I)
    pool_of_section = re.compile(r'PoolSection\([^()]*\)\s*,\s*"([^"]+)"')
    for folder in ("common", "server", "monitor"):
        for path in (SRC / folder).rglob("*"):
            if path.suffix not in (".cpp", ".h"):
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            keys |= {(s.upper(), k) for s, k in pair.findall(text)}
            keys |= {("POOL", k) for k in pool_of_section.findall(text)}
    schema = (SRC / "common" / "config" / "settings_schema.cpp").read_text(encoding="utf-8")
    for pattern in (r'\b(?:num|text|put)\("([A-Za-z]\w*)"', r'\bsec,\s*"([A-Za-z]\w*)"'):
        keys |= {("POOL", k) for k in re.findall(pattern, schema)}
    days = re.search(r"kDays\[7\]\s*=\s*\{([^}]*)\}", schema)
    keys |= {("POOL", k) for k in re.findall(r'"(\w+)"', days.group(1))}
    return keys


def keys_on_page():
    page = mangen.load(SRC / "doc" / "man" / "quorin-server.ini.5.src")
    keys, section = set(), None
    for block in page.blocks:
        if block[0] == "h1":
            m = re.search(r"\[(\w+?)\d*\]", block[1])
            section = m.group(1).upper() if m else None
        elif block[0] == "item" and section:
            for term in mangen.plain(block[1]).split(","):
                term = term.strip()
                # The port keys "1" ... "256" are numbers, not names to look for.
                if term and not term.isdigit() and "..." not in term:
                    keys.add((section, term))
    return keys


def test_the_settings_page_names_every_key_the_programs_know():
    code, page = keys_in_code(), keys_on_page()
    assert code, "no keys found in the sources"
    assert code - page == set(), "keys the programs know that quorin-server.ini(5) does not name"
    assert page - code == set(), "keys quorin-server.ini(5) names that no program knows"


# ---- QuorinTty's settings against its page ----

def tty_settings_in_code():
    text = (SRC / "tools" / "tty" / "options.cpp").read_text(encoding="utf-8")
    # "password" is named only to be refused.
    return set(re.findall(r'key == "([a-z-]+)"', text)) - {"password"}


def tty_settings_on_page():
    """Option names of OPTIONS and keys of CONFIGURATION FILE, without dashes and "="."""
    page = mangen.load(SRC / "doc" / "man" / "QuorinTty.1.src")
    found, section = {"OPTIONS": set(), "CONFIGURATION FILE": set()}, None
    for block in page.blocks:
        if block[0] == "h1":
            section = block[1]
        elif block[0] == "item" and section in found:
            for term in mangen.plain(block[1]).split(","):
                word = term.split()[0] if term.split() else ""
                if word.startswith("--") or word.endswith("="):
                    found[section].add(word.strip("-="))
    return found


def test_the_tty_page_names_every_setting_the_program_takes():
    code, page = tty_settings_in_code(), tty_settings_on_page()
    assert {"server", "pool", "link", "password-file", "config"} <= code, code
    assert page["OPTIONS"] - {"help"} == code
    # The file takes every option but the file itself.
    assert page["CONFIGURATION FILE"] == code - {"config"}


# ---- --help against its page source ----

@pytest.mark.parametrize("program, page", [
    ("QuorinSvcCtl", "QuorinSvcCtl.8"),
    ("QuorinSvc", "QuorinSvc.8"),
    ("QuorinTty", "QuorinTty.1"),
])
@pytest.mark.parametrize("option", ["--help", "-h"])
def test_help_prints_the_manual_page_source(program, page, option):
    r = subprocess.run([str(BIN / program), option], capture_output=True, text=True, timeout=30,
                       env=dict(os.environ, QUORIN_DATA_DIR="/nonexistent/quorin-help-test"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == mangen.to_text(mangen.load(SRC / "doc" / "man" / (page + ".src")))
