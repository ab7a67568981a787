#!/usr/bin/env python3
"""Checks that every log line of service/, proto/ and runtime/ is in the man page's
list of log lines (the "Log lines" subsection of packaging/zel_sim.8), and
that every entry of that list is a line the code writes.

What is collected, from the C++ sources with comments left out:
  - every call of a logging macro: each `#define NAME(...)` of runtime/*.h
    whose body calls one of the log functions below (a renamed or new macro is
    found by its body, not by its name), expanded by its own parameters;
  - every direct call of a log function (log_msg, log_limited_msg, log_syserror,
    log_failed, log_limited_syserror, log_limited_failed), except the logger's
    relays: a call whose place is passed on from its caller (not a literal nor
    __func__) and that has no text of its own (no format, or only conversions)
    writes a line a macro call already made;
  - every fprintf(stderr, ...) and fputs(..., stderr) (the service's standard
    error is its log), except in service/status_command.cpp, whose lines answer
    `zel_sim --status` on the caller's terminal.
A format is the concatenation of the literals that make it up (a PRIu32 and
the like between them read as its conversion), C escapes resolved, a trailing
newline dropped.

What "mentioned" means: the list is the .TP/.TQ tags of the subsection. A
message line is mentioned when a tag equals its format with each conversion
(%d, %s, %m, %.*s, ...) written as an italic placeholder: any italic run
(\\fI...\\fP) of a tag stands for one conversion, whatever it says, and
placeholders next to each other count as one. A SYSERROR or FAILED line,
which has no format, is mentioned by the tag "SYSERROR: function()" or
"FAILED: function()", the function being the name the line carries (the
literal given to a ..._AS macro, else the function around the call).

Exit status: 0 when the code and the list agree, 1 with each line missing
from the list (file:line and format) or entry no code writes, and when no
logging call is found at all (a renamed macro must not pass empty); 2 on a
usage error or a call the checker cannot read.

    tests/tools/log_lines.py ROOT          # checks ROOT's sources and man page
    tests/tools/log_lines.py --list ROOT   # prints every line found, and where
"""
import pathlib
import re
import sys

LOG_FUNCS = {
    # name: (index of the place argument, index of the format or None, prefix)
    "log_msg": (0, 3, None),
    "log_limited_msg": (1, 4, None),
    "log_syserror": (0, None, "SYSERROR"),
    "log_failed": (0, None, "FAILED"),
    "log_limited_syserror": (1, None, "SYSERROR"),
    "log_limited_failed": (1, None, "FAILED"),
}
SOURCE_DIRS = ("service", "proto", "runtime")
NOT_THE_LOG = {"service/status_command.cpp"}
MAN_PAGE = "packaging/zel_sim.8"
LIST_TITLE = "Log lines"
PLACEHOLDER = "\x00"
KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "alignof",
            "decltype", "static_assert", "noexcept", "defined"}


class Unreadable(Exception):
    pass


# ---- C++ tokens ---------------------------------------------------------------

TOKEN = re.compile(r"""
    (?P<ws>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<string>"(?:[^"\\\n]|\\.)*")
  | (?P<char>'(?:[^'\\\n]|\\.)*')
  | (?P<pp>\#(?:[^\n\\]|\\.)*)
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<number>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<punct>::|->|.)
""", re.X | re.S)


def tokens(text):
    """(kind, text, line) for every token but blanks and comments."""
    line = 1
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind not in ("ws", "comment"):
            yield kind, m.group(), line
        line += m.group().count("\n")


ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", '"': '"', "'": "'", "0": "\0", "a": "\a",
           "r": "\r"}


def unquote(literal):
    body = literal[1:-1]
    return re.sub(r"\\(.)", lambda m: ESCAPES.get(m.group(1), m.group(1)), body)


def split_args(toks, start):
    """The arguments of the call whose "(" is toks[start]: lists of tokens, and
    the index after the closing ")"."""
    args, cur, depth = [], [], 0
    for i in range(start, len(toks)):
        t = toks[i][1]
        if t in "([{" and toks[i][0] == "punct":
            depth += 1
            if depth == 1:
                continue
        elif t in ")]}" and toks[i][0] == "punct":
            depth -= 1
            if depth == 0:
                if cur or args:
                    args.append(cur)
                return args, i + 1
        elif t == "," and depth == 1:
            args.append(cur)
            cur = []
            continue
        cur.append(toks[i])
    raise Unreadable("unbalanced parentheses")


PRI_MACRO = re.compile(r"PRI([diouxX])(?:8|16|32|64|MAX|PTR|LEAST\d+|FAST\d+)$")


def literal_of(arg):
    """The text of an argument made only of string literals (and the <cinttypes>
    conversion macros between them, PRIu32 read as "u"), or None."""
    if not arg or not any(k == "string" for k, _, _ in arg):
        return None
    parts = []
    for kind, text, _ in arg:
        pri = PRI_MACRO.match(text) if kind == "ident" else None
        if kind == "string":
            parts.append(unquote(text))
        elif pri:
            parts.append(pri.group(1))
        else:
            return None
    return "".join(parts)


# ---- the macros ---------------------------------------------------------------

DEFINE = re.compile(r"#\s*define\s+(\w+)\(([^)]*)\)\s*(.*)", re.S)


def read_macros(root):
    """name -> (parameters, body tokens) of each macro whose body calls a log function."""
    macros = {}
    for path in sorted((root / "runtime").glob("*.h")):
        for kind, text, _ in tokens(path.read_text(errors="replace")):
            m = DEFINE.match(text) if kind == "pp" else None
            if not m:
                continue
            body = list(tokens(m.group(3).replace("\\\n", " ")))
            if any(k == "ident" and t in LOG_FUNCS for k, t, _ in body):
                params = [p.strip() for p in m.group(2).split(",") if p.strip()]
                macros[m.group(1)] = (params, body)
    return macros


def expand(macro, args):
    """The body of a macro with its parameters replaced by the call's arguments."""
    params, body = macro
    named = [p for p in params if p != "..."]
    if len(args) < len(named) or (len(args) > len(named) and "..." not in params):
        raise Unreadable("wrong number of arguments")
    values = dict(zip(named, args))
    rest = args[len(named):]
    out = []
    for tok in body:
        if tok[0] == "ident" and tok[1] in values:
            out.extend(values[tok[1]])
        elif tok[0] == "ident" and tok[1] == "__VA_ARGS__":
            for n, arg in enumerate(rest):
                if n:
                    out.append(("punct", ",", 0))
                out.extend(arg)
        else:
            out.append(tok)
    return out


# ---- the calls ----------------------------------------------------------------

CONVERSION = re.compile(r"%(%|[-+ #0']*(?:\*|\d+)?(?:\.(?:\*|\d+))?(?:hh|h|ll|l|j|z|t|L)?"
                        r"[diouxXeEfFgGaAcspnm])")


def placeholders(fmt):
    """A format with each conversion as PLACEHOLDER, "%%" as "%"."""
    text = CONVERSION.sub(lambda m: "%" if m.group(1) == "%" else PLACEHOLDER, fmt)
    return squeeze(text)


def squeeze(text):
    text = re.sub(PLACEHOLDER + "+", PLACEHOLDER, text)
    return re.sub(r"[ \t\n]+", " ", text).strip()


class Line:
    def __init__(self, where, shown, key):
        self.where, self.shown, self.key = where, shown, key


def log_call(name, args, funcs, where, direct):
    """The Line a call of log function `name` writes, or None for a relay."""
    place_at, fmt_at, prefix = LOG_FUNCS[name]
    if len(args) <= max(place_at, fmt_at or 0):
        raise Unreadable(f"{name} with {len(args)} arguments")
    place = args[place_at]
    if [t for _, t, _ in place] == ["__func__"]:
        func = funcs[-1] if funcs else None
        if func is None:
            raise Unreadable("__func__ outside a function")
    else:
        func = literal_of(place)
    if prefix is not None:
        if func is None:
            if direct:
                return None
            raise Unreadable("the function's name is not a literal")
        shown = f"{prefix}: {func}()"
        return Line(where, shown, shown)
    fmt = literal_of(args[fmt_at])
    if fmt is None:
        raise Unreadable("the format is not a string literal")
    fmt = fmt.rstrip("\n")
    key = placeholders(fmt)
    if key.replace(PLACEHOLDER, "").strip() == "":
        if direct and func is None:
            return None
        raise Unreadable(f'the format "{fmt}" has no text of its own')
    return Line(where, fmt, key)


def stderr_call(name, args, where):
    """The Line of fprintf(stderr, fmt, ...) or fputs(text, stderr), or None."""
    def is_stderr(arg):
        return [t for _, t, _ in arg] in (["stderr"], ["std", "::", "stderr"])
    if name == "fprintf" and args and is_stderr(args[0]):
        fmt = literal_of(args[1]) if len(args) > 1 else None
        text = fmt
    elif name == "fputs" and len(args) == 2 and is_stderr(args[1]):
        fmt = literal_of(args[0])
        text = None if fmt is None else fmt.replace("%", "%%")
    else:
        return None
    if fmt is None:
        raise Unreadable("the text is not a string literal")
    return Line(where, fmt.rstrip("\n"), placeholders(text.rstrip("\n")))


def function_name(toks, brace):
    """The name __func__ has inside the block that toks[brace] ("{") opens: a
    function's name, "operator()" for a lambda, None for any other block."""
    i = brace - 1
    while i >= 0 and toks[i][1] in ("const", "noexcept", "override", "final", "mutable"):
        i -= 1
    if i < 0 or toks[i][1] != ")":
        return None
    depth = 0
    while i >= 0:
        if toks[i][1] == ")":
            depth += 1
        elif toks[i][1] == "(":
            depth -= 1
            if depth == 0:
                break
        i -= 1
    before = toks[i - 1] if i > 0 else ("", "", 0)
    if before[1] == "]":
        return "operator()"
    if before[0] == "ident" and before[1] not in KEYWORDS:
        return before[1]
    return None


def collect_file(path, rel, macros):
    toks = list(tokens(path.read_text(errors="replace")))
    lines, funcs, blocks = [], [], []
    i = 0
    while i < len(toks):
        kind, text, line = toks[i]
        if text == "{" and kind == "punct":
            name = function_name(toks, i)
            blocks.append(name)
            if name is not None:
                funcs.append(name)
        elif text == "}" and kind == "punct":
            if blocks and blocks.pop() is not None:
                funcs.pop()
        elif (kind == "ident" and i + 1 < len(toks) and toks[i + 1][1] == "("
              and (text in macros or text in LOG_FUNCS or text in ("fprintf", "fputs"))):
            prev = toks[i - 1] if i else ("punct", ";", 0)
            declared = prev[0] == "ident" and prev[1] not in ("return", "else", "do")
            where = f"{rel}:{line}"
            try:
                args, after = split_args(toks, i + 1)
                found = []
                if declared:
                    pass
                elif text in macros:
                    body = expand(macros[text], args)
                    for j, tok in enumerate(body):
                        if tok[0] == "ident" and tok[1] in LOG_FUNCS and j + 1 < len(body) \
                                and body[j + 1][1] == "(":
                            inner, _ = split_args(body, j + 1)
                            found.append(log_call(tok[1], inner, funcs, where, False))
                elif text in LOG_FUNCS:
                    found.append(log_call(text, args, funcs, where, True))
                elif rel not in NOT_THE_LOG:
                    found.append(stderr_call(text, args, where))
            except Unreadable as e:
                raise Unreadable(f"{where}: {text}(...): {e}") from None
            lines.extend(f for f in found if f is not None)
            if text in macros or text in LOG_FUNCS:
                i = after
                continue
        i += 1
    return lines


def collect(root):
    macros = read_macros(root)
    lines = []
    for folder in SOURCE_DIRS:
        for path in sorted((root / folder).glob("*")):
            if path.suffix in (".h", ".cpp"):
                rel = f"{folder}/{path.name}"
                lines.extend(collect_file(path, rel, macros))
    return lines


# ---- the man page -------------------------------------------------------------

ROFF_CHARS = {"dq": '"', "aq": "'", "mu": "\u00d7", "em": "\u2014", "en": "\u2013",
              "lq": "\u201c", "rq": "\u201d", "bu": "\u2022", "ti": "~", "ha": "^",
              "rs": "\\"}
ALTERNATING = {"BI": "BI", "IB": "IB", "BR": "BR", "RB": "RB", "IR": "IR", "RI": "RI"}


def roff_args(text):
    return [a[1:-1].replace('""', '"') if a.startswith('"') else a
            for a in re.findall(r'"(?:[^"]|"")*"?|(?:\\.|[^\s\\])+', text)]


def tag_text(line):
    """A tag line with its fonts as \\fX escapes."""
    m = re.match(r"\.(\w+)\s*(.*)", line)
    if not m:
        return line
    macro, args = m.group(1), roff_args(m.group(2))
    if macro in ("B", "I"):
        return f"\\f{macro}" + " ".join(args) + "\\fR"
    if macro in ALTERNATING:
        fonts = ALTERNATING[macro]
        return "".join(f"\\f{fonts[n % 2]}{a}" for n, a in enumerate(args)) + "\\fR"
    raise Unreadable(f"tag line {line!r}: not a font macro")


def tag_key(line):
    """A tag as compared with the formats: italic runs as placeholders."""
    text = tag_text(line)
    out, font, prev = [], "R", "R"
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out.append(PLACEHOLDER if font == "I" else c)
            i += 1
            continue
        e = text[i + 1:i + 2]
        if e == "f":
            f = text[i + 2:i + 3]
            if f == "(" or f == "[":
                raise Unreadable(f"tag line {line!r}: long font names are not read")
            font, prev = (prev, font) if f == "P" else (f, font)
            i += 3
            continue
        if e == "(":
            ch = ROFF_CHARS.get(text[i + 2:i + 4])
            if ch is None:
                raise Unreadable(f"tag line {line!r}: unknown character \\({text[i + 2:i + 4]}")
            out.append(PLACEHOLDER if font == "I" else ch)
            i += 4
            continue
        plain = {"-": "-", "e": "\\", " ": " ", "~": " ", "&": "", "c": "", "%": "",
                 ".": "."}
        if e not in plain:
            raise Unreadable(f"tag line {line!r}: unknown escape \\{e}")
        if plain[e]:
            out.append(PLACEHOLDER if font == "I" else plain[e])
        i += 2
    return squeeze("".join(out))


def read_list(man_text):
    """(tag line number, tag line, key) of every entry of the list."""
    entries, inside, want_tag = [], False, False
    for number, line in enumerate(man_text.splitlines(), 1):
        if line.startswith((".SH", ".SS")):
            inside = line.startswith(".SS") and " ".join(roff_args(line[3:])) == LIST_TITLE
            want_tag = False
        elif not inside:
            continue
        elif line.startswith((".TP", ".TQ")):
            want_tag = True
        elif want_tag and not line.startswith('.\\"'):
            entries.append((number, line, tag_key(line)))
            want_tag = False
    return entries


def shown(key):
    return key.replace(PLACEHOLDER, "<...>")


def main(argv):
    args = argv[1:]
    listing = "--list" in args
    args = [a for a in args if a != "--list"]
    if len(args) != 1 or args[0].startswith("-"):
        print(__doc__.strip().splitlines()[-2].strip(), file=sys.stderr)
        return 2
    root = pathlib.Path(args[0])
    try:
        lines = collect(root)
        entries = read_list((root / MAN_PAGE).read_text(errors="replace"))
    except (Unreadable, OSError) as e:
        print(f"cannot read: {e}", file=sys.stderr)
        return 2
    if listing:
        for ln in lines:
            print(f"{ln.where}: {ln.shown}")
        return 0
    bad = False
    if not lines:
        print(f"no logging call found in {', '.join(SOURCE_DIRS)} of {root}: "
              "the macros or log functions were renamed without this check", file=sys.stderr)
        bad = True
    if not entries:
        print(f'{MAN_PAGE} has no entries under ".SS {LIST_TITLE}"', file=sys.stderr)
        bad = True
    keys = {key for _, _, key in entries}
    missing = False
    for ln in lines:
        if ln.key not in keys:
            print(f'{ln.where}: "{ln.shown}" is not in the list: no tag reads '
                  f'"{shown(ln.key)}"', file=sys.stderr)
            missing = bad = True
    written = {ln.key for ln in lines}
    for number, line, key in entries:
        if key not in written:
            print(f'{MAN_PAGE}:{number}: the entry "{shown(key)}" is a line no code writes',
                  file=sys.stderr)
            bad = True
    if missing:
        print(f'(<...>: an italic placeholder; the list is ".SS {LIST_TITLE}" of {MAN_PAGE})',
              file=sys.stderr)
    if bad:
        return 1
    print(f"{len(lines)} logging calls, {len(entries)} entries: every line is listed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
