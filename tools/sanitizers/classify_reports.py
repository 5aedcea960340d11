"""Judges the sanitizer or memcheck reports that a run left in a directory.

Usage: classify_reports.py REPORT_DIR

Sanitizer reports:

Every file in REPORT_DIR named asan.<pid> or ubsan.<pid> is one process's
report. Any memory error (AddressSanitizer) or undefined behaviour (UBSan) is
a finding. A leak record is a finding when one of its frames is in our code:
the tarvo module or the vell core, by symbol, source path or library name.
Leaks without such a frame are the interpreter's or a third-party module's;
they are counted and their innermost frames listed, but they do not fail.

memcheck reports: every file named memcheck.<pid> is one process's valgrind
log. An error or a definite loss is a finding when a frame of its stack is in
our code; the interpreter's own (uninitialised values it reads while it
imports, for one) are counted but do not fail.

Exits 1 when there is a finding, 0 otherwise.
"""

import re
import sys
from pathlib import Path

OUR_FRAME = re.compile(
    r"\b(tarvo|vell)::|/src/tarvo/|/vell/(src|include)/|tarvo\.cpython-|PyInit_tarvo"
)
LEAK_START = re.compile(r"^(Direct|Indirect) leak of ")
FRAME = re.compile(r"^\s*#\d+ ")


def leak_records(text):
    """Yields (header, frames) for each leak record of a report."""
    header, frames = None, []
    for line in text.splitlines():
        if LEAK_START.match(line):
            if header is not None:
                yield header, frames
            header, frames = line, []
        elif header is not None and FRAME.match(line):
            frames.append(line.strip())
        elif header is not None and not line.strip() and frames:
            yield header, frames
            header, frames = None, []
    if header is not None:
        yield header, frames


def is_error_report(text):
    for line in text.splitlines():
        if "runtime error:" in line:
            return True
        if "ERROR: AddressSanitizer" in line or "ERROR: UndefinedBehaviorSanitizer" in line:
            return True
        if "ERROR: LeakSanitizer" in line and "detected memory leaks" not in line:
            return True
    return False


MEMCHECK_PREFIX = re.compile(r"^==\d+== ?")
MEMCHECK_FINDING = re.compile(
    r"^(Invalid |Conditional jump|Use of uninitialised|Syscall param|Mismatched free"
    r"|Source and destination overlap|Argument .* of function|[\d,]+ bytes in [\d,]+ blocks are"
    r" definitely lost)"
)


def memcheck_records(text):
    """Yields the lines of each error or loss record of a valgrind log."""
    record = []
    for line in text.splitlines():
        line = MEMCHECK_PREFIX.sub("", line)
        if not line.strip():
            if record:
                yield record
            record = []
        elif record or MEMCHECK_FINDING.match(line):
            record.append(line)
    if record:
        yield record


def main_memcheck(files):
    findings, foreign = 0, 0
    for path in files:
        for record in memcheck_records(path.read_text(errors="replace")):
            if any(OUR_FRAME.search(line) for line in record[1:]):
                findings += 1
                print("\n--- memcheck finding through our code in %s ---" % path)
                print("\n".join("    " + line for line in record))
            else:
                foreign += 1
    print(
        "\nmemcheck logs: %d file(s), %d finding(s) in our code, %d of the interpreter's own"
        % (len(files), findings, foreign)
    )
    return 1 if findings else 0


def main(directory):
    findings = 0
    foreign = []
    memcheck = sorted(p for p in Path(directory).iterdir() if re.match(r"memcheck\.\d+$", p.name))
    if memcheck:
        return main_memcheck(memcheck)
    files = sorted(p for p in Path(directory).iterdir() if re.match(r"(asan|ubsan)\.\d+$", p.name))
    for path in files:
        text = path.read_text(errors="replace")
        if is_error_report(text):
            findings += 1
            print("\n--- sanitizer error in %s ---\n%s" % (path, text))
            continue
        for header, frames in leak_records(text):
            if any(OUR_FRAME.search(frame) for frame in frames):
                findings += 1
                print("\n--- leak through our code in %s ---\n%s" % (path, header))
                print("\n".join("    " + frame for frame in frames))
            else:
                foreign.append((path.name, header, frames[1:4]))
    if foreign:
        print("\n%d leak record(s) of the interpreter or other modules, not ours:" % len(foreign))
        for name, header, frames in foreign:
            print("  %s: %s" % (name, header.rstrip(":")))
            for frame in frames:
                print("      " + frame)
    print("\nsanitizer reports: %d file(s), %d finding(s) in our code" % (len(files), findings))
    return 1 if findings else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
