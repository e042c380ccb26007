#!/usr/bin/python3
"""Turns one page source of doc/man into a manual page (troff) or into the plain
text that a program prints for --help, so the two never say different things.

Page source: header lines "name:", "section:", "title:" (and an optional
"manual:"), a blank line, then the body:

  # HEADING            a section (.SH); NAME is made from the header
  ## Subheading        a subsection (.SS)
  * term               a tagged item (.TP); its body is the following lines
    body text          indented by two spaces (paragraphs, ``` blocks)
  ```                  a block shown as written (.nf), until the next ```
  text                 a paragraph; a blank line ends it

Inline: **bold**, *italic*; a backslash takes the next character as it is
(\\* is a star, \\\\ a backslash).
"""
import argparse
import gzip
import re
import sys
import textwrap

WIDTH = 80


class Page:
    def __init__(self, meta, blocks):
        self.name = meta["name"]
        self.section = meta["section"]
        self.title = meta["title"]
        self.manual = meta.get("manual", "Quorin Server")
        self.blocks = blocks


def parse_blocks(lines):
    """Blocks as tuples: ('h1', text), ('h2', text), ('para', text),
    ('verb', [lines]), ('item', term, [blocks])."""
    blocks = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.strip():
            i += 1
            continue
        if line.startswith("```"):
            j = i + 1
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            if j == len(lines):
                raise ValueError("unclosed ``` block: " + line)
            blocks.append(("verb", lines[i + 1:j]))
            i = j + 1
        elif line.startswith("## "):
            blocks.append(("h2", line[3:].strip()))
            i += 1
        elif line.startswith("# "):
            blocks.append(("h1", line[2:].strip()))
            i += 1
        elif line.startswith("* "):
            term = line[2:].strip()
            j = i + 1
            body = []
            while j < len(lines) and (not lines[j].strip() or lines[j].startswith("  ")):
                body.append(lines[j][2:])
                j += 1
            blocks.append(("item", term, parse_blocks(body)))
            i = j
        else:
            j = i
            words = []
            while (j < len(lines) and lines[j].strip() and not lines[j].startswith(("#", "* ", "```"))):
                words.append(lines[j].strip())
                j += 1
            blocks.append(("para", " ".join(words)))
            i = j
    return blocks


def load(path):
    with open(path, encoding="ascii") as f:
        lines = f.read().split("\n")
    meta = {}
    i = 0
    while i < len(lines) and lines[i].strip():
        key, _, value = lines[i].partition(":")
        meta[key.strip()] = value.strip()
        i += 1
    for key in ("name", "section", "title"):
        if key not in meta:
            raise ValueError(f"{path}: header line '{key}:' missing")
    return Page(meta, parse_blocks(lines[i:]))


# ---- inline markup ----

TOKEN = re.compile(r"\\(.)|\*\*|\*|[^\\*]+", re.S)


def inline_tokens(text):
    """('text', s) and ('bold' | 'italic', None) toggles."""
    out = []
    for m in TOKEN.finditer(text):
        tok = m.group(0)
        if m.group(1) is not None:
            out.append(("text", m.group(1)))
        elif tok == "**":
            out.append(("bold", None))
        elif tok == "*":
            out.append(("italic", None))
        else:
            out.append(("text", tok))
    return out


def plain(text):
    return "".join(s for kind, s in inline_tokens(text) if kind == "text")


def troff_escape(s):
    return s.replace("\\", "\\e").replace("-", "\\-").replace("'", "\\(aq")


def troff_inline(text):
    out = []
    bold = italic = False
    for kind, s in inline_tokens(text):
        if kind == "bold":
            bold = not bold
            out.append("\\fB" if bold else "\\fR")
        elif kind == "italic":
            italic = not italic
            out.append("\\fI" if italic else "\\fR")
        else:
            out.append(troff_escape(s))
    if bold or italic:
        raise ValueError("unclosed emphasis in: " + text)
    line = "".join(out)
    # A text line starting with a dot would be read as a request.
    return "\\&" + line if line.startswith((".", "'")) else line


# ---- troff ----

def troff_blocks(blocks, out, in_item=False):
    first = True
    for b in blocks:
        kind = b[0]
        if kind == "h1":
            out.append(".SH " + plain(b[1]).upper())
        elif kind == "h2":
            out.append(".SS " + troff_escape(plain(b[1])))
        elif kind == "para":
            if not in_item:
                out.append(".PP")
            elif not first:
                out.append(".IP")
            out.append(troff_inline(b[1]))
        elif kind == "verb":
            if in_item:
                out.append(".IP")
            else:
                out.append(".PP")
                out.append(".RS 4")
            out.append(".nf")
            out.extend(troff_inline(line) if line else "" for line in b[1])
            out.append(".fi")
            if not in_item:
                out.append(".RE")
        elif kind == "item":
            out.append(".TP")
            out.append(troff_inline(b[1]))
            troff_blocks(b[2], out, in_item=True)
        first = False
    return out


def to_troff(page, version):
    out = [
        '.\\" Generated from doc/man/%s.%s.src; edit that file.' % (page.name, page.section),
        '.TH "%s" "%s" "" "Quorin Server %s" "%s"' % (page.name, page.section, version, page.manual),
        ".nh",
        ".ad l",
        ".SH NAME",
        "%s \\- %s" % (troff_escape(page.name), troff_escape(page.title)),
    ]
    troff_blocks(page.blocks, out)
    return "\n".join(out) + "\n"


# ---- plain text ----

def wrap(text, indent):
    return textwrap.fill(plain(text), width=WIDTH, initial_indent=" " * indent,
                         subsequent_indent=" " * indent, break_on_hyphens=False,
                         break_long_words=False)


def text_blocks(blocks, out, indent):
    for b in blocks:
        kind = b[0]
        if kind == "h1":
            if out:
                out.append("")
            out.append(plain(b[1]).upper())
            continue
        if out and out[-1] != "" and not out[-1].isupper():
            out.append("")
        if kind == "h2":
            out.append(" " * (indent - 2) + plain(b[1]))
        elif kind == "para":
            out.append(wrap(b[1], indent))
        elif kind == "verb":
            out.extend((" " * indent + plain(line)).rstrip() for line in b[1])
        elif kind == "item":
            out.append(" " * indent + plain(b[1]))
            sub = []
            text_blocks(b[2], sub, indent + 4)
            out.extend(sub)
    return out


def to_text(page):
    out = ["NAME", "    %s - %s" % (page.name, page.title)]
    text_blocks(page.blocks, out, 4)
    return "\n".join(out) + "\n"


def to_header(page, symbol):
    text = to_text(page)
    if ')QHELP"' in text:
        raise ValueError("help text holds the raw-string delimiter")
    return ("#pragma once\n"
            "// Generated from doc/man/%s.%s.src; edit that file.\n"
            "inline constexpr char %s[] = R\"QHELP(%s)QHELP\";\n") % (page.name, page.section, symbol, text)


def write_if_changed(path, data):
    # An unchanged file keeps its time, so a rebuild does not recompile the program.
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    with open(path, "wb") as f:
        f.write(data)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("format", choices=["man", "text", "header"])
    ap.add_argument("source")
    ap.add_argument("-o", "--output", help="file to write (standard output when missing)")
    ap.add_argument("--version", default="", help="version shown in the page footer")
    ap.add_argument("--gzip", action="store_true",
                    help="also write OUTPUT.gz, as packages ship manual pages")
    ap.add_argument("--symbol", default="kHelpText", help="name of the C++ constant (header)")
    args = ap.parse_args()
    page = load(args.source)
    if args.format == "man":
        result = to_troff(page, args.version)
    elif args.format == "text":
        result = to_text(page)
    else:
        result = to_header(page, args.symbol)
    if args.output:
        write_if_changed(args.output, result.encode("ascii"))
        if args.gzip:
            # No name and no time inside, so the same page gives the same bytes.
            write_if_changed(args.output + ".gz", gzip.compress(result.encode("ascii"), 9, mtime=0))
    else:
        sys.stdout.write(result)
    return 0


if __name__ == "__main__":
    sys.exit(main())
