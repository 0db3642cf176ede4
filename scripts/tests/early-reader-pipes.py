#!/usr/bin/env python3
"""Finds shell pipes into a reader that may stop before its input ends.

Under `set -o pipefail` a pipe fails when any of its commands does. A reader
that stops early (grep -q/-m/-l, head, sed with q, awk exiting before END,
read, cmp) leaves its writer to die of SIGPIPE if the writer still has
output; the pipe then fails though the reader found what it looked for, now
and then, by timing alone. Use a here-string or the file itself, or a
reader of the whole input (sed -n 1p instead of head -1).

Checks every *.sh under the source tree (build folders aside) and .ci/run
that runs under pipefail: it sets pipefail or is sourced by a file that
does. Prints file:line and the pipe for each finding; exits 1 on any.
  early-reader-pipes.py <source tree>
"""
import os
import re
import sys

GREP = {"grep", "egrep", "fgrep", "zgrep"}
GREP_LONG = ("--quiet", "--silent", "--max-count", "--files-with-matches", "--files-without-match")
SED_QUIT = re.compile(r"(^|[;{}\s])(\d+|\$|/[^/]*/)?\s*[qQ]\s*\d*\s*($|[;}])")


def words(text):
    """Shell words of `text` with their quotes kept (quoted words are no options)."""
    out, cur, quote, i = [], "", None, 0
    while i < len(text):
        c = text[i]
        if quote:
            cur += c
            if c == "\\" and quote == '"' and i + 1 < len(text):
                cur += text[i + 1]
                i += 1
            elif c == quote:
                quote = None
        elif c in "'\"":
            quote = c
            cur += c
        elif c == "\\" and i + 1 < len(text):
            cur += text[i:i + 2]
            i += 1
        elif c.isspace():
            if cur:
                out.append(cur)
            cur = ""
        else:
            cur += c
        i += 1
    if cur:
        out.append(cur)
    return out


def unquote(w):
    return w[1:-1] if len(w) >= 2 and w[0] == w[-1] and w[0] in "'\"" else w


def split_pipes(line):
    """The parts of a logical line between single `|` outside quotes (those of
    a command substitution inside double quotes count), comments cut."""
    parts, cur, i = [], "", 0
    stack = []  # open quotes and parentheses: ' " (
    while i < len(line):
        c = line[i]
        top = stack[-1] if stack else None
        if top == "'":
            if c == "'":
                stack.pop()
            cur += c
        elif top == '"':
            if c == "\\" and i + 1 < len(line):
                cur += line[i:i + 2]
                i += 2
                continue
            if c == '"':
                stack.pop()
            elif line.startswith("$(", i):
                stack.append("(")
                cur += "$("
                i += 2
                continue
            cur += c
        elif c in "'\"":
            stack.append(c)
            cur += c
        elif c == "\\" and i + 1 < len(line):
            cur += line[i:i + 2]
            i += 2
            continue
        elif c == "#" and (i == 0 or line[i - 1].isspace()):
            break
        elif c == "(":
            stack.append("(")
            cur += c
        elif c == ")":
            if top == "(":
                stack.pop()
            cur += c
        elif c == "|":
            if line[i + 1:i + 2] == "|":
                cur += "||"
                i += 2
                continue
            parts.append(cur)
            cur = ""
            if line[i + 1:i + 2] == "&":
                i += 1
        else:
            cur += c
        i += 1
    parts.append(cur)
    return parts


def command_of(part):
    """The words of the first command of a pipe's part (up to ; & || && or a closing paren)."""
    out = []
    for w in words(part):
        if w in (";", "&", "&&", "||", ")", ";;") or (w.endswith(")") and not w.startswith(("'", '"'))
                                                         and w.count("(") < w.count(")")):
            if w.endswith(")") and w not in (")", ";;"):
                out.append(w.rstrip(")"))
            break
        if w.endswith(";") and not w.startswith(("'", '"')):
            out.append(w[:-1])
            break
        out.append(w)
    while out and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", out[0]):
        out.pop(0)
    while out and out[0] in ("command", "builtin", "exec"):
        out.pop(0)
    return out


def awk_exits_early(program):
    body = re.sub(r"\bEND\s*\{[^{}]*(\{[^{}]*\}[^{}]*)*\}", "", program)
    return re.search(r"\bexit\b", body) is not None


def early_reader(cmd):
    """Why the command may stop before its input ends, else None."""
    if not cmd:
        return None
    name = os.path.basename(unquote(cmd[0]))
    args = cmd[1:]
    if name == "head":
        return "head stops after its lines"
    if name in ("read", "cmp"):
        return name + " stops before the input ends"
    if name in GREP:
        for a in args:
            if a == "--":
                break
            if a.startswith(GREP_LONG):
                return "grep " + a + " stops at a match"
            if re.match(r"^-[A-Za-z]*[qlLm]", a):
                return "grep " + a + " stops at a match"
        return None
    if name == "sed":
        for a in args:
            if not a.startswith("-") and SED_QUIT.search(unquote(a)):
                return "sed quits (q) before the input ends"
        return None
    if name in ("awk", "gawk", "mawk"):
        for a in args:
            if not a.startswith("-") and awk_exits_early(unquote(a)):
                return "awk exits before the input ends"
        return None
    return None


HEREDOC = re.compile(r"<<(-?)\s*(['\"]?)([A-Za-z_][A-Za-z0-9_]*)\2")


def logical_lines(text):
    """(first line number, text) of each logical line: continuations joined,
    a line ending in | joined with the next, here-document bodies left out."""
    lines = text.split("\n")
    i, out = 0, []
    while i < len(lines):
        start, cur = i + 1, lines[i]
        while True:
            bare = cur.rstrip()
            if bare.endswith("\\") and i + 1 < len(lines):
                i += 1
                cur = bare[:-1] + " " + lines[i]
            elif ends_in_pipe(bare) and i + 1 < len(lines):
                i += 1
                cur = bare + " " + lines[i]
            else:
                break
        out.append((start, cur))
        i += 1
        for m in HEREDOC.finditer(cur.replace("<<<", "")):
            tab, delim = m.group(1), m.group(3)
            while i < len(lines) and (lines[i].lstrip("\t") if tab else lines[i]) != delim:
                i += 1
            i += 1
    return out


def ends_in_pipe(line):
    """True when the line (its comment aside) ends in a single |."""
    parts = split_pipes(line)
    return len(parts) > 1 and parts[-1].strip() == ""


def findings(text):
    """(line, pipe text, why) for every pipe into an early reader in a script's text."""
    found = []
    for start, line in logical_lines(text):
        parts = split_pipes(line)
        for part in parts[1:]:
            why = early_reader(command_of(part))
            if why:
                found.append((start, line.strip(), why))
    return found


PIPEFAIL = re.compile(r"^\s*set\s+(-[a-zA-Z]*o\s+pipefail|-o\s+pipefail)|^\s*shopt\s+-so\s+pipefail", re.M)
SOURCED = re.compile(r"(?:^|[;&|]\s*|\s)(?:\.|source)\s+\"?([^\s\";]+)", re.M)


def shell_files(tree):
    out = []
    for dirpath, dirnames, filenames in os.walk(tree):
        rel = os.path.relpath(dirpath, tree)
        dirnames[:] = [d for d in dirnames
                       if not (d.startswith("build") or (d.startswith(".") and d != ".ci") or d == "node_modules")
                       and not os.path.exists(os.path.join(dirpath, d, "CMakeCache.txt"))]
        for f in filenames:
            if f.endswith(".sh") or (rel == ".ci" and f == "run"):
                out.append(os.path.join(dirpath, f))
    return sorted(out)


def under_pipefail(files):
    texts = {f: open(f, encoding="utf-8", errors="replace").read() for f in files}
    chosen = {f for f, t in texts.items() if PIPEFAIL.search(t)}
    by_name = {}
    for f in files:
        by_name.setdefault(os.path.basename(f), []).append(f)
    grew = True
    while grew:
        grew = False
        for f in list(chosen):
            for m in SOURCED.finditer(texts[f]):
                for g in by_name.get(os.path.basename(m.group(1)), []):
                    if g not in chosen:
                        chosen.add(g)
                        grew = True
    return {f: texts[f] for f in files if f in chosen}


# The check's own cases: a line, and whether it is a pipe into an early reader.
CASES = [
    ('echo "$receipt" | grep -q \'^47 0 | 0 | 150.00\' || fail "x"', True),
    ('if echo "$x" | grep -qF \'a\'; then', True),
    ('tail -n +3 f | grep -Eq "a|b"', True),
    ('total=$(echo "$t" | grep -m1 -o "a" | grep -o "b")', True),
    ('grep -rh x d | grep --max-count=1 y', True),
    ('w=$(xdotool search --name "$n" 2>/dev/null | head -1)', True),
    ('ls | grep -l x', True),
    ("printf '%s' \"$t\" | sed -n 's/a/b/p;q'", True),
    ("cat f | sed 1q", True),
    ("cat f | awk '/x/ { print; exit }'", True),
    ("cmd | IFS= read -r first", True),
    ('check "x" "$(grep -i f <<<"$out" | grep -q x; echo $?)" "y"', True),
    ('cmd |\n  head -1', True),
    ('grep -q "x" <<< "$receipt" || fail "x"', False),
    ('grep -q x "$file" || fail "x"', False),
    ('a || b | sort', False),
    ('case $1 in Mockreg|Serialreg) ;; esac', False),
    ("cmd | sed -n 1p", False),
    ("cmd | sed 's/q/x/'", False),
    ("cmd | awk '/x/ { f = 1 } END { exit !f }'", False),
    ("cmd | grep -c x", False),
    ("cmd | grep -v x | tail -1", False),
    ("grep -x y f # | head -1", False),
    ("echo 'a | head -1'", False),
    ('python3 - <<\'PY\'\nx = a | head\nPY', False),
    ("cmd | while read -r l; do :; done", False),
    ("find d -type f -print -quit", False),
]


def self_check():
    bad = []
    for text, flagged in CASES:
        got = bool(findings(text))
        if got != flagged:
            bad.append("%s: %s" % ("missed" if flagged else "flagged", text.replace("\n", "\\n")))
    return bad


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    bad = self_check()
    if bad:
        print("early-reader-pipes: the check itself is wrong:\n  " + "\n  ".join(bad))
        return 1
    tree = os.path.abspath(sys.argv[1])
    files = under_pipefail(shell_files(tree))
    total = 0
    for f in sorted(files):
        for line, text, why in findings(files[f]):
            print("%s:%d: %s: %s" % (os.path.relpath(f, tree), line, why, text))
            total += 1
    if total:
        print("%d pipe(s) into a reader that may stop early under pipefail: a here-string, the file itself "
              "or a reader of the whole input (sed -n 1p for head -1) cannot fail by timing" % total)
        return 1
    print("early-reader-pipes: %d shell file(s) under pipefail, no pipe into an early reader" % len(files))
    return 0


if __name__ == "__main__":
    sys.exit(main())
