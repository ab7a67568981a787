#!/usr/bin/env python3
"""tests/tools/log_lines.py on small made-up trees: what it collects from the
sources (calls across lines, joined literals, comments, the function around a
SYSERROR), how it reads the man page's list, and its verdict and exit status.

    log_lines_test.py SOURCE_ROOT
"""
import pathlib
import subprocess
import sys
import tempfile

HEADER = r"""
namespace zel {
int log_msg(const char* func, const char* file, int line, const char* fmt, ...);
int log_syserror(const char* func, const char* file, int line);
}
#define ZEL_LOG(...) ::zel::log_msg(__func__, __FILE_NAME__, __LINE__, __VA_ARGS__)
#define ZEL_LOG_AS(func, ...) \
    ::zel::log_msg(func, __FILE_NAME__, __LINE__, __VA_ARGS__)
#define ZEL_SYSERR() ::zel::log_syserror(__func__, __FILE_NAME__, __LINE__)
#define ZEL_SYSERR_AS(func) ::zel::log_syserror(func, __FILE_NAME__, __LINE__)
"""

# Every way a line can be written; the comment and the string that look like
# calls are none.
SOURCE = r"""
#include "runtime/log.h"
namespace zel {
// ZEL_LOG("a comment");
/* ZEL_LOG("another
   comment"); */
const char* text = "ZEL_LOG(\"a string\")";
int open_port(int n, char (&path)[8]) {
    ZEL_LOG("cli%d %s lost, "
            "reopening \"it\" at %.*s%%",
            n, path, 3, "abc");
    if (n > 0) {
        auto f = [n](int x) { return x + n; };
        ZEL_SYSERR();
    } else
        ZEL_LOG("count=%" PRIu32 "/%d", n, 2);
    ZEL_SYSERR_AS("port_callback");
    std::fprintf(stderr, "option \"%s\" require an argument\n", path);
    return f(1);
}
}
"""

# Relays of the logger itself write no line of their own.
LOGGER = r"""
namespace zel {
int log_limited_msg(log_limit& lim, const char* func, const char* file, int line,
                    const char* fmt, ...) {
    return log_msg(func, file, line, "%s", msg);
}
int log_limited_syserror(log_limit& lim, const char* func, const char* file, int line) {
    return log_syserror(func, file, line);
}
}
"""

# The --status viewer's answers go to the caller's terminal, not the log.
STATUS_COMMAND = 'void f() { std::fprintf(stderr, "zel_sim --status: cannot read %s\\n", p); }\n'

TAGS = [
    r".B cli\fIID\fP \fIpath\fP lost, reopening \(dqit\(dq at \fIkey\fP%",
    r".B SYSERROR: open_port()",
    r".BR SYSERROR: \ port_callback()",
    r".B option \(dq\fIword\fP\(dq require an argument",
    r".B count=\fIn\fP/\fI2\fP",
]


def man_page(tags):
    lines = [".TH T 8", ".SH LOG FORMAT", ".SS Log lines", "Intro.", ".PP", "Group:"]
    for n, tag in enumerate(tags):
        lines += [".TP" if n % 2 == 0 else ".TQ", tag, "What it means."]
    lines += [".SH SECURITY", ".TP", ".B not in the list", "Text."]
    return "\n".join(lines) + "\n"


def tree(**change):
    files = {"runtime/log.h": HEADER, "runtime/log_limit.cpp": LOGGER,
             "service/port.cpp": SOURCE, "service/status_command.cpp": STATUS_COMMAND,
             "packaging/zel_sim.8": man_page(TAGS)}
    files.update(change)
    return files


# name, files, expected exit status, texts the output must hold
CASES = [
    ("every line listed", tree(), 0, ["every line is listed"]),
    ("a line missing from the list", tree(**{"packaging/zel_sim.8": man_page(TAGS[1:])}), 1,
     ['service/port.cpp:9: "cli%d %s lost, reopening "it" at %.*s%%" is not in the list',
      'no tag reads "cli<...> <...> lost, reopening "it" at <...>%"']),
    ("a line after else", tree(**{"packaging/zel_sim.8": man_page(TAGS[:-1])}), 1,
     ['service/port.cpp:16: "count=%u/%d" is not in the list']),
    ("a placeholder written as text",
     tree(**{"packaging/zel_sim.8": man_page([TAGS[0].replace(r"\fIkey\fP", "key")] + TAGS[1:])}),
     1, ['the entry "cli<...> <...> lost, reopening "it" at key%" is a line no']),
    ("a misspelt entry",
     tree(**{"packaging/zel_sim.8": man_page([t.replace("require", "requires") for t in TAGS])}),
     1, ['service/port.cpp:18: "option "%s" require an argument" is not in the list',
         'packaging/zel_sim.8:17: the entry "option "<...>" requires an argument" is a line no '
         'code writes']),
    ("an entry no code writes",
     tree(**{"packaging/zel_sim.8": man_page(TAGS + [r".B cli\fIN\fP gone"])}), 1,
     ['packaging/zel_sim.8:23: the entry "cli<...> gone" is a line no code writes']),
    ("a SYSERROR inside a block of another function",
     tree(**{"service/port.cpp": SOURCE.replace("int open_port(", "int close_port(")}), 1,
     ['"SYSERROR: close_port()" is not in the list', '"SYSERROR: open_port()" is a line no']),
    ("no logging call at all",
     tree(**{"service/port.cpp": "int f() { return 0; }\n",
             "packaging/zel_sim.8": man_page([])}), 1,
     ["no logging call found", "has no entries"]),
    ("a macro renamed: found by its body",
     tree(**{"runtime/log.h": HEADER.replace("ZEL_LOG(", "ZEL_NOTE("),
             "service/port.cpp": SOURCE.replace("ZEL_LOG(", "ZEL_NOTE(")}), 0, []),
    ("calls of a macro no header defines are none",
     tree(**{"runtime/log.h": HEADER.replace("ZEL_LOG(", "ZEL_NOTE(")}), 1,
     ['the entry "cli<...> <...> lost']),
    ("a function name that is not a literal",
     tree(**{"service/port.cpp": SOURCE.replace('AS("port_callback")', "AS(name)")}), 2,
     ["service/port.cpp:17: ZEL_SYSERR_AS(...): the function's name is not a literal"]),
    ("a format with no text of its own",
     tree(**{"service/port.cpp": SOURCE.replace('ZEL_SYSERR();', 'ZEL_LOG("%s", path);')}), 2,
     ['service/port.cpp:14: ZEL_LOG(...): the format "%s" has no text of its own']),
    ("a format that is not a literal",
     tree(**{"service/port.cpp": SOURCE.replace('ZEL_SYSERR();', 'ZEL_LOG(text);')}), 2,
     ["the format is not a string literal"]),
    ("the --status viewer's lines are not the log's",
     tree(**{"service/other.cpp": STATUS_COMMAND}), 1,
     ['service/other.cpp:1: "zel_sim --status: cannot read %s" is not in the list']),
]


def run_case(script, base, name, files, want_rc, want):
    root = base / name.replace(" ", "_").replace("'", "")
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    r = subprocess.run([sys.executable, str(script), str(root)], capture_output=True, text=True)
    out = r.stdout + r.stderr
    problems = []
    if r.returncode != want_rc:
        problems.append(f"exit status {r.returncode}, want {want_rc}")
    problems += [f"no {w!r}" for w in want if w not in out]
    return [f"{name}: {p}\n{out}" for p in problems]


def main():
    script = pathlib.Path(sys.argv[1]) / "tests/tools/log_lines.py"
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, files, want_rc, want in CASES:
            failures += run_case(script, pathlib.Path(tmp), name, files, want_rc, want)
    for f in failures:
        print("FAIL:", f, file=sys.stderr)
    if failures:
        return 1
    print(f"{len(CASES)} cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
