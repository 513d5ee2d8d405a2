#!/usr/bin/env python3
"""Summarises ThreadSanitizer report files (one per process, log_path=...).

    tsan_reports.py <repository root> <folder of report files>
    tsan_reports.py --expect-ours <kind> <repository root> <folder>

A report is keyed by its kind and, for each stack it shows (the two accesses
of a race, the mutexes of an inversion, the call of a mutex misuse), the first
frame in our own sources: the same report seen by many processes or tests is
listed once, with a count, under the folder of its first site. A report with
no such stack (a thread leak) is keyed by the stacks that created its threads:
a thread our code started and never joined is ours. A report whose stacks hold
no frame of ours is listed apart; it fails the run as well, until a
suppression in scripts/tsan.supp names the library and its reason.

Exits 1 when a report remains. With --expect-ours, the self-check of the
step: exits 0 only when a report of that kind was found in our code.
"""
import collections
import os
import re
import sys

OURS = re.compile(r"(?:^|/)((?:src|tests|standins|halcydsdk|bench)/[^:\s]+):(\d+)")
FRAME = re.compile(r"^\s+#\d+\s+(.*?)\s+(\S+?):(\d+)(?::\d+)?\s+\(")
ANY_FRAME = re.compile(r"^\s+#\d+\s")
KIND = re.compile(r"WARNING: ThreadSanitizer: (.*?)(?: \(pid=\d+\))?$")
HEADER = re.compile(r"^  \S.*:$")
# Stacks that show where a thread began, not where the fault is.
CREATION = re.compile(r"^  Thread T\d+ .*created by .* at:$")
# Stacks of context: where memory or a mutex came from, the sleep that seemed
# to order two accesses.
CONTEXT = re.compile(r"^  (?:Location |Mutex M\d+ \(|As if synchronized)")
# Our lock wrapper: the frame that stands for a lock is its caller.
WRAPPERS = ("src/base/thread_annotations.h",)


def reports_of(text):
    report = []
    for line in text.splitlines():
        if line.startswith("WARNING: ThreadSanitizer:"):
            report = [line]
        elif report:
            report.append(line)
            if line.startswith("SUMMARY: ThreadSanitizer:"):
                yield report
                report = []


def stacks_of(report):
    """Yields (role, frames) for every stack: role "site", "creation" or "context".

    The stack right below the warning line has no header of its own: it is
    the call the sanitizer stopped in (the destroy of a locked mutex).
    """
    role = "site"
    frames = []
    for line in report[1:]:
        if ANY_FRAME.match(line):
            frames.append(line)
            continue
        if frames:
            yield role, frames
            frames = []
        if HEADER.match(line):
            role = "creation" if CREATION.match(line) else "context" if CONTEXT.match(line) else "site"
    if frames:
        yield role, frames


def first_of_ours(frames):
    for line in frames:
        frame = FRAME.match(line)
        if not frame or "_autogen" in frame.group(2):
            continue
        ours = OURS.search(frame.group(2) + ":" + frame.group(3))
        if not ours or ours.group(1) in WRAPPERS:
            continue
        function = re.sub(r"\(.*", "", frame.group(1).replace("(anonymous namespace)::", "")).strip()
        return "%s:%s (%s)" % (ours.group(1), ours.group(2), function)
    return None


def key_of(report):
    kind = KIND.match(report[0]).group(1)
    stacks = list(stacks_of(report))
    chosen = [frames for role, frames in stacks if role == "site"]
    if not chosen:
        chosen = [frames for role, frames in stacks if role == "creation"]
    sites = {first_of_ours(frames) for frames in chosen}
    sites.discard(None)
    return kind, tuple(sorted(sites))


def area_of(sites):
    # The folder of the first site in the sources, else of the first in tests.
    paths = [site.split(":")[0] for site in sites]
    first = next((path for path in paths if path.startswith("src/")), paths[0])
    return os.path.dirname(first)


def summarise(folder):
    files = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    groups = collections.Counter()
    examples = {}
    outside = collections.Counter()
    for name in files:
        path = os.path.join(folder, name)
        with open(path, errors="replace") as handle:
            for report in reports_of(handle.read()):
                kind, sites = key_of(report)
                if not sites:
                    summary = report[-1].replace("SUMMARY: ThreadSanitizer: ", "")
                    summary = re.sub(r"\s+\(\S+\+0x[0-9a-f]+\)", "", summary)
                    outside[re.sub(r"\s+\(BuildId: [0-9a-f]+\)", "", summary)] += 1
                    continue
                groups[(kind, sites)] += 1
                examples.setdefault((kind, sites), path)
    return len(files), groups, examples, outside


def print_summary(files, groups, examples, outside):
    total = sum(groups.values()) + sum(outside.values())
    print("tsan: %d reports in %d process files; %d distinct in our code, %d only in libraries"
          % (total, files, len(groups), sum(outside.values())))
    areas = collections.defaultdict(list)
    for key in groups:
        areas[area_of(key[1])].append(key)
    for area in sorted(areas):
        print("== %s" % area)
        for kind, sites in sorted(areas[area], key=lambda key: (key[1], key[0])):
            print("%4dx %s" % (groups[(kind, sites)], kind))
            for site in sites:
                print("        %s" % site)
            print("        e.g. %s" % examples[(kind, sites)])
    if outside:
        print("== only in libraries (suppress the library in scripts/tsan.supp with its reason, "
              "or annotate the hand-off)")
        for summary, count in outside.most_common():
            print("%4dx %s" % (count, summary))


def main(argv):
    expect = None
    if len(argv) == 5 and argv[1] == "--expect-ours":
        expect = argv[2]
        argv = argv[:1] + argv[3:]
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 64
    folder = argv[2]
    files, groups, examples, outside = summarise(folder)
    print_summary(files, groups, examples, outside)
    if expect is not None:
        found = any(kind == expect for kind, _ in groups)
        if not found:
            print("tsan: self-check: no %s was reported in our code" % expect)
        return 0 if found else 1
    return 1 if groups or outside else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
