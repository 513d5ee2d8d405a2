#!/usr/bin/env python3
"""How scripts/tsan_reports.py reads ThreadSanitizer reports, on sample reports.

    tsan_reports_test.py <scripts/tsan_reports.py>
"""
import contextlib
import io
import os
import runpy
import sys
import tempfile
import types
import unittest

SCRIPT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "scripts", "tsan_reports.py")
# The script's functions, loaded without running its main.
tsan_reports = types.SimpleNamespace(**runpy.run_path(SCRIPT))

BIN = "(tests+0x1234) (BuildId: 49000a4a47f49ef6)"
QT = "(libQt5Core.so.5+0xcb85c) (BuildId: c7767acfced81aa4)"


def report(kind, *lines):
    return "\n".join(["==================", "WARNING: ThreadSanitizer: %s (pid=42)" % kind] + list(lines) +
                     ["", "SUMMARY: ThreadSanitizer: %s (/b/tests+0x1234) (BuildId: 49000a4a) in f" % kind,
                      "=================="]) + "\n"


# A thread our code started, ended and never joined: the only stack is the
# one that created it, and the frame of ours below libstdc++'s is the site.
LEAK_OURS = report(
    "thread leak",
    "  Thread T1 (tid=25312, finished) created by main thread at:",
    "    #0 pthread_create <null> " + BIN,
    "    #1 std::thread::_M_start_thread(...) <null> (libstdc++.so.6+0xd4578) (BuildId: 289e)",
    "    #2 MultiTask::JobGroup::post(Job) /w/src/base/multitask/job_pool.cpp:268:15 " + BIN,
    "    #3 main /w/tests/base/multitask/job_pool_test.cpp:89:21 " + BIN)
LEAK_OF_QT = report(
    "thread leak",
    "  Thread T1 'QThread' (tid=25312, finished) created by thread T2 at:",
    "    #0 pthread_create <null> " + BIN,
    "    #1 QThread::start(QThread::Priority) <null> " + QT)
# An inversion through our lock wrapper: its frame stands for the caller's.
INVERSION = report(
    "lock-order-inversion (potential deadlock)",
    "  Cycle in lock order graph: M0 (0x7ffc) => M1 (0x7b44) => M0",
    "",
    "  Mutex M1 acquired here while holding mutex M0 in thread T1:",
    "    #0 pthread_mutex_lock <null> " + BIN,
    "    #1 lock /usr/include/c++/12/bits/std_mutex.h:100:17 " + BIN,
    "    #2 MutexLock /w/build/tsan/../../src/base/thread_annotations.h:67:55 " + BIN,
    "    #3 MultiTask::CancelToken::cancelled() const /w/src/base/multitask/job_pool.cpp:67:21 " + BIN,
    "",
    "  Mutex M0 previously acquired by the same thread here:",
    "    #0 pthread_mutex_lock <null> " + BIN,
    "    #1 (anonymous namespace)::Gate::pass(Token const&) /w/tests/base/multitask/job_pool_test.cpp:33:38 " + BIN,
    "",
    "  Mutex M0 acquired here while holding mutex M1 in main thread:",
    "    #0 pthread_mutex_lock <null> " + BIN,
    "    #1 MutexLock /w/src/base/thread_annotations.h:67:55 " + BIN,
    "    #2 MultiTask::JobGroup::cancel() /w/src/base/multitask/job_pool.cpp:289:21 " + BIN,
    "",
    "  Mutex M1 previously acquired by the same thread here:",
    "    #0 pthread_mutex_lock <null> " + BIN,
    "    #1 (anonymous namespace)::Gate::pass(Token const&)::'lambda'()::operator()() const "
    "/w/tests/base/multitask/job_pool_test.cpp:30:43 " + BIN,
    "",
    "  Thread T1 (tid=21005, running) created by main thread at:",
    "    #0 pthread_create <null> " + BIN,
    "    #1 MultiTask::JobGroup::post(Job) /w/src/base/multitask/job_pool.cpp:268:15 " + BIN)
# Both accesses inside Qt, on a thread our code started: the library's own,
# whatever created the thread, and whatever the sleep or the memory's origin.
RACE_IN_QT = report(
    "data race",
    "  Write of size 8 at 0x7b20 by thread T50:",
    "    #0 memmove <null> " + BIN,
    "    #1 <null> <null> " + QT,
    "",
    "  Previous write of size 8 at 0x7b20 by main thread:",
    "    #0 memcpy <null> " + BIN,
    "    #1 <null> <null> " + QT,
    "",
    "  As if synchronized via sleep:",
    "    #0 nanosleep <null> " + BIN,
    "    #1 waitFor /w/tests/modules/clipboard_fixture.h:39:9 " + BIN,
    "",
    "  Location is heap block of size 24 at 0x7b20 allocated by main thread:",
    "    #0 malloc <null> " + BIN,
    "    #1 platform::ClipboardStore::closeSession() /w/src/platform/clipboard/clipboard_store.cpp:59:3 " + BIN,
    "",
    "  Thread T50 'QThread' (tid=4132, running) created by main thread at:",
    "    #0 pthread_create <null> " + BIN,
    "    #1 QThread::start(QThread::Priority) <null> " + QT,
    "    #2 ServerClipboard::start() /w/src/modules/clipboard/server_clipboard.cpp:40:5 " + BIN)
RACE_OURS = report(
    "data race",
    "  Write of size 4 at 0x55 by thread T1:",
    "    #0 (anonymous namespace)::Writer::run() /w/tests/scripts/tsan_check.cpp:63:32 " + BIN,
    "    #1 <null> <null> " + QT,
    "",
    "  Previous write of size 4 at 0x55 by main thread:",
    "    #0 operator() /w/tests/scripts/tsan_check.cpp:69:41 " + BIN,
    "    #1 std::function<void ()>::operator()() const /usr/include/c++/12/bits/std_function.h:591:9 " + BIN,
    "",
    "  Location is global '(anonymous namespace)::g_shared' of size 4 at 0x55 (tsan_check+0x1)",
    "",
    "  Thread T1 'QThread' (tid=1, finished) created by main thread at:",
    "    #0 pthread_create <null> " + BIN,
    "    #1 QThread::start(QThread::Priority) <null> " + QT)
# A misuse whose first stack comes straight below the warning line.
DESTROY_LOCKED = report(
    "destroy of a locked mutex",
    "    #0 pthread_mutex_destroy <null> " + BIN,
    "    #1 platform::Offer::~Offer() /w/src/platform/clipboard/offer.cpp:12:1 " + BIN,
    "",
    "  and:",
    "    #0 pthread_mutex_lock <null> " + BIN,
    "    #1 platform::Offer::take() /w/src/platform/clipboard/offer.cpp:30:5 " + BIN,
    "",
    "  Mutex M0 (0x7b04) created at:",
    "    #0 pthread_mutex_init <null> " + BIN,
    "    #1 platform::Offer::Offer() /w/src/platform/clipboard/offer.cpp:8:1 " + BIN)


def key(text):
    return tsan_reports.key_of(next(tsan_reports.reports_of(text)))


class KeyTest(unittest.TestCase):
    def test_sites_of_each_kind(self):
        cases = [
            ("leak started by our code", LEAK_OURS,
             ("thread leak", ("src/base/multitask/job_pool.cpp:268 (MultiTask::JobGroup::post)",))),
            ("leak started by Qt alone", LEAK_OF_QT, ("thread leak", ())),
            ("inversion, wrapper frames stand for their callers", INVERSION,
             ("lock-order-inversion (potential deadlock)",
              ("src/base/multitask/job_pool.cpp:289 (MultiTask::JobGroup::cancel)",
               "src/base/multitask/job_pool.cpp:67 (MultiTask::CancelToken::cancelled)",
               "tests/base/multitask/job_pool_test.cpp:30 (Gate::pass)",
               "tests/base/multitask/job_pool_test.cpp:33 (Gate::pass)"))),
            ("race inside Qt on a thread of ours", RACE_IN_QT, ("data race", ())),
            ("race of ours", RACE_OURS,
             ("data race", ("tests/scripts/tsan_check.cpp:63 (Writer::run)",
                            "tests/scripts/tsan_check.cpp:69 (operator)"))),
            ("misuse with a stack below the warning", DESTROY_LOCKED,
             ("destroy of a locked mutex", ("src/platform/clipboard/offer.cpp:12 (platform::Offer::~Offer)",
                                            "src/platform/clipboard/offer.cpp:30 (platform::Offer::take)"))),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.assertEqual(key(text), expected)


class RunTest(unittest.TestCase):
    def run_on(self, texts, *options):
        with tempfile.TemporaryDirectory() as folder:
            for index, text in enumerate(texts):
                with open(os.path.join(folder, "tsan.%d" % index), "w") as handle:
                    handle.write(text)
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                status = tsan_reports.main(["tsan_reports.py"] + list(options) + ["/w", folder])
            return status, out.getvalue()

    def test_exit_status(self):
        cases = [
            ("no report", [], (), 0),
            ("a report of ours", [LEAK_OURS], (), 1),
            ("a report only in libraries still fails", [RACE_IN_QT], (), 1),
            ("self-check finds its kind in our code", [LEAK_OURS, RACE_IN_QT], ("--expect-ours", "thread leak"), 0),
            ("self-check misses a leak seen only in libraries", [LEAK_OF_QT], ("--expect-ours", "thread leak"), 1),
            ("self-check misses a kind not reported", [RACE_OURS], ("--expect-ours", "thread leak"), 1),
        ]
        for name, texts, options, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.run_on(texts, *options)[0], expected)

    def test_the_same_report_of_many_processes_is_listed_once_under_its_folder(self):
        status, out = self.run_on([LEAK_OURS, LEAK_OURS + INVERSION, RACE_IN_QT])
        self.assertEqual(status, 1)
        self.assertIn("tsan: 4 reports in 3 process files; 2 distinct in our code, 1 only in libraries", out)
        self.assertIn("== src/base/multitask\n   2x thread leak\n", out)
        self.assertIn("   1x data race in f", out)


if __name__ == "__main__":
    unittest.main()
