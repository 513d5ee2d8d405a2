#!/usr/bin/env python3
"""Summarises ThreadSanitizer report files (one per process, log_path=...).

    tsan_reports.py <repository root> <folder of report files>

A report is keyed by its kind and, for each stack it shows (the two accesses
of a race, the mutexes of an inversion), the first frame in our own sources:
the same race seen by many processes or tests is listed once, with a count.
Reports whose stacks hold no frame of ours are counted apart. Exits 1 when a
report in our code remains.
"""
import collections
import os
import re
import sys

OURS = re.compile(r"(?:^|/)((?:src|tests|standins|halcydsdk|bench)/[^:\s]+):(\d+)")
FRAME = re.compile(r"^\s+#\d+\s+(.*?)\s+(\S+?):(\d+)(?::\d+)?\s+\(")
KIND = re.compile(r"WARNING: ThreadSanitizer: (.*?)(?: \(pid=\d+\))?$")
STACK_HEAD = re.compile(r"^  (?!Thread |Location |Mutex M\d+ \(|  )\S.*:$")
# The platform layer and the clipboard engine are being reworked by others:
# their reports are listed for them, not fixed here.
CLIPBOARD = re.compile(r"src/platform/|/clipboard/|peer_files")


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


def key_of(report):
    kind = KIND.match(report[0]).group(1)
    sites = []
    in_stack = False
    found = False
    for line in report[1:]:
        if STACK_HEAD.match(line):
            in_stack = True
            found = False
            continue
        if not line.startswith("    "):
            in_stack = False
            continue
        if not in_stack or found:
            continue
        frame = FRAME.match(line)
        if not frame:
            continue
        ours = OURS.search(frame.group(2) + ":" + frame.group(3))
        if ours and "_autogen" not in frame.group(2):
            function = re.sub(r"\(.*", "", frame.group(1)).strip()
            sites.append("%s:%s (%s)" % (ours.group(1), ours.group(2), function))
            found = True
    return kind, tuple(sorted(set(sites)))


def main():
    root, folder = sys.argv[1], sys.argv[2]
    del root
    files = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    groups = collections.Counter()
    examples = {}
    outside = collections.Counter()
    total = 0
    for name in files:
        path = os.path.join(folder, name)
        with open(path, errors="replace") as handle:
            for report in reports_of(handle.read()):
                total += 1
                kind, sites = key_of(report)
                if not sites:
                    summary = report[-1].replace("SUMMARY: ThreadSanitizer: ", "")
                    outside[re.sub(r"\s+\(\S+\+0x[0-9a-f]+\)", "", summary)] += 1
                    continue
                groups[(kind, sites)] += 1
                examples.setdefault((kind, sites), path)
    clipboard = {k: v for k, v in groups.items() if any(CLIPBOARD.search(s) for s in k[1])}
    elsewhere = {k: v for k, v in groups.items() if k not in clipboard}
    print("tsan: %d reports in %d process files; %d distinct in our code (%d clipboard/platform, %d elsewhere), "
          "%d only in libraries" % (total, len(files), len(groups), len(clipboard), len(elsewhere),
                                    sum(outside.values())))
    for title, chosen in (("clipboard and platform", clipboard), ("elsewhere", elsewhere)):
        if not chosen:
            continue
        print("== %s" % title)
        for (kind, sites), count in sorted(chosen.items(), key=lambda item: (item[0][1], item[0][0])):
            print("%4dx %s" % (count, kind))
            for site in sites:
                print("        %s" % site)
            print("        e.g. %s" % examples[(kind, sites)])
    if outside:
        print("== only in libraries (add a suppression with its reason, or annotate the hand-off)")
        for summary, count in outside.most_common():
            print("%4dx %s" % (count, summary))
    return 1 if groups else 0


if __name__ == "__main__":
    sys.exit(main())
