#!/usr/bin/python3
"""The catalogue is written again and again while two loops search it
through the real lumorafind CGI program: every writer run succeeds, every
page (keyword, text and all-files searches, the keyword form) is the very
page the first catalogue gave, and writers killed with SIGKILL at random
moments each leave a catalogue that answers in full. The first run takes
over a plain catalogue folder of an earlier version. After every run an old
generation stays only while a live search holds it: the run after the kills
keeps the one a stand-in reader holds, and the next, with no reader left,
leaves no leftovers and no generation but the one in use.

Usage: recatalogue_live.py BUILD_DIR SOURCE_DIR [WRITER_RUNS]"""
import fcntl
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

build, source = sys.argv[1], sys.argv[2]
WRITER_RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 100
KILLED_RUNS = 8
PAUSE = 0.5
WRITER = os.path.join(build, "tools", "catalogue-writer")
LUMORAFIND = os.path.join(build, "search-engine", "lumorafind")

COLOURS = ["red", "green", "blue", "amber"]
SUBJECTS = ["sunset", "forest", "harbour"]
# What the visitors ask, and the count each page must show every time.
REQUESTS = {
    "keyword": "postaction=search&Keywords=red&searchtype=anyselect&thumbstyle=2",
    "text": "postaction=searchdescription&searchtext=sunset&searchfield=Description&thumbstyle=2",
    "all files": "mode=all&thumbstyle=2&maxhits=100",
    "keyword form": "",
}
EXPECTED_COUNTS = {"keyword": 6, "text": 8, "all files": 24}


def make_pictures(folder):
    """24 small files whose names give the keywords; their content is never read."""
    os.makedirs(os.path.join(folder, "more"), exist_ok=True)
    for i in range(24):
        name = "%s_%s_%02d.jpg" % (COLOURS[i % 4], SUBJECTS[i % 3], i + 1)
        with open(os.path.join(folder, "more" if i % 2 else "", name), "wb") as f:
            f.write(b"\xff\xd8not decoded %d" % i)


def search(cgi, log, query):
    env = dict(os.environ, REQUEST_METHOD="GET", QUERY_STRING=query, SCRIPT_NAME="/cgi-bin/lumorafind",
               CGI_LOG_DIR=log, ASAN_OPTIONS="detect_leaks=0")
    out = subprocess.run([os.path.join(cgi, "lumorafind")], env=env, capture_output=True, timeout=120).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    status = re.search(rb"^Status: (\d+)", head, re.M)
    return (int(status.group(1)) if status else 200), body


def run_writer(pics, catalogue):
    return subprocess.run([WRITER, "--folder", pics, catalogue], capture_output=True, timeout=120,
                          env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))


class Searcher(threading.Thread):
    """Asks the four pages in turn until stopped; keeps every page that
    differs from the first catalogue's."""

    def __init__(self, cgi, log, baseline, stop):
        super().__init__(daemon=True)
        self.cgi, self.log, self.baseline, self.stop = cgi, log, baseline, stop
        self.pages, self.wrong = 0, []

    def run(self):
        kinds = list(REQUESTS)
        while not self.stop.is_set():
            kind = kinds[self.pages % len(kinds)]
            status, body = search(self.cgi, self.log, REQUESTS[kind])
            if (status, body) != self.baseline[kind]:
                self.wrong.append((kind, status, body[:400]))
            self.pages += 1
            # A breath between pages keeps the test light on a small machine.
            time.sleep(PAUSE)


def leftovers(root):
    return sorted(n for n in os.listdir(root) if re.match(r"\.catalogue\.(new|switch|gone)-", n))


def generations(root):
    return sorted(n for n in os.listdir(root) if re.fullmatch(r"catalogue\.\d+", n))


MARKER = ".lumora-generation"


def holders(root, generation):
    """Who holds a generation, as /proc/locks tells: the pids of the flocks
    on its marker; None when it has no marker (and so can never be removed)."""
    try:
        info = os.stat(os.path.join(root, generation, MARKER))
    except FileNotFoundError:
        return None
    key = "%02x:%02x:%d" % (os.major(info.st_dev), os.minor(info.st_dev), info.st_ino)
    with open("/proc/locks") as locks:
        return sorted(int(f[4]) for f in (line.split() for line in locks)
                      if len(f) > 5 and f[1] == "FLOCK" and f[5] == key)


def unheld(root, catalogue, allowed=()):
    """The old generations that nobody holds, each with what /proc/locks
    says of it, besides the one in use and those named allowed."""
    current = os.path.basename(os.readlink(catalogue))
    found = [(g, holders(root, g)) for g in generations(root) if g != current and g not in allowed]
    return ["%s: %s" % (g, "no marker" if h is None else "held by nobody") for g, h in found if not h]


def main():
    root = tempfile.mkdtemp(prefix="lumora-recatalogue-")
    try:
        pics, cgi, log = (os.path.join(root, d) for d in ("pics", "cgi-bin", "log"))
        catalogue = os.path.join(root, "catalogue")
        for d in (cgi, log):
            os.makedirs(d)
        make_pictures(pics)
        shutil.copy2(LUMORAFIND, os.path.join(cgi, "lumorafind"))
        twin = os.path.join(os.path.dirname(LUMORAFIND), "lumorafind-shared")
        if os.path.exists(twin):
            shutil.copy2(twin, os.path.join(cgi, "lumorafind-shared"))
        with open(os.path.join(cgi, "lumorafind.ini"), "w") as ini:
            ini.write("[Configuration]\nVersion=Lumora v3.0\nDatabasePath=%s\nAutoCreateThumbs=False\n"
                      "DebugMode=0\nCheckHTMLFiles=False\n" % catalogue)

        # A catalogue of an earlier version: a plain folder of tables, with
        # the configuration tool's Thumbs folder in it.
        seed = os.path.join(root, "seed")
        written = run_writer(pics, seed)
        assert written.returncode == 0, written.stderr
        shutil.copytree(os.path.realpath(seed), catalogue, ignore=shutil.ignore_patterns(".lumora-generation"))
        os.makedirs(os.path.join(catalogue, "Thumbs"))
        with open(os.path.join(catalogue, "Thumbs", "red_sunset_01_thb.jpg"), "wb") as f:
            f.write(b"thumbnail")
        baseline = {kind: search(cgi, log, query) for kind, query in REQUESTS.items()}
        for kind, (status, body) in baseline.items():
            assert status == 200, (kind, status, body[:400])
        for kind, count in EXPECTED_COUNTS.items():
            shown = re.search(rb"Your search returned (\d+) hits", baseline[kind][1])
            assert shown and int(shown.group(1)) == count, (kind, baseline[kind][1][:400])

        stop = threading.Event()
        searchers = [Searcher(cgi, log, baseline, stop) for _ in range(2)]
        for s in searchers:
            s.start()
        cpu_before = os.times()
        durations, failures, stale = [], [], []
        for run in range(WRITER_RUNS):
            started = time.monotonic()
            written = run_writer(pics, catalogue)
            durations.append(time.monotonic() - started)
            if written.returncode != 0:
                failures.append((run, written.returncode, written.stderr[-400:]))
            if run == 0:
                taken_over = os.path.islink(catalogue)
            # Each live search holds one generation at most, and a
            # generation without its marker would never be removed.
            current = os.path.basename(os.readlink(catalogue))
            old = [g for g in generations(root) if g != current]
            markerless = [g for g in old if not os.path.exists(os.path.join(root, g, MARKER))]
            if len(old) > len(searchers) or markerless:
                stale.append((run, old, markerless))
        rng = random.Random(60)
        typical = sorted(durations)[len(durations) // 2]
        after_kill = []
        for _ in range(KILLED_RUNS):
            writer = subprocess.Popen([WRITER, "--folder", pics, catalogue], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
            time.sleep(rng.uniform(0, typical))
            writer.send_signal(signal.SIGKILL)
            writer.wait()
            # What the killed writer left answers in full at once.
            for kind, query in REQUESTS.items():
                answer = search(cgi, log, query)
                if answer != baseline[kind]:
                    after_kill.append((kind, answer[0], answer[1][:400]))
        stop.set()
        for s in searchers:
            s.join()
        cpu = os.times()
        pages = sum(s.pages for s in searchers)
        wrong = [w for s in searchers for w in s.wrong]

        # The next run clears what the killed ones left, but for the
        # generation a stand-in reader holds as a search does; once it lets
        # go, the run after it leaves only the generation in use.
        held = os.path.basename(os.readlink(catalogue))
        with open(os.path.join(root, held, MARKER)) as reader:
            fcntl.flock(reader, fcntl.LOCK_SH)
            while_held = run_writer(pics, catalogue)
            unheld_then = unheld(root, catalogue, allowed=(held,))
            held_kept = os.path.isdir(os.path.join(root, held))
        last = run_writer(pics, catalogue)
        left = leftovers(root)
        kept = generations(root)
        thumb = os.path.join(catalogue, "Thumbs", "red_sunset_01_thb.jpg")

        print("%d writer runs (median %.2f s), %d failed, %d killed (%d wrong pages after them); "
              "%d pages searched meanwhile, %d wrong; children's CPU %.1f s"
              % (WRITER_RUNS, typical, len(failures), KILLED_RUNS, len(after_kill), pages, len(wrong),
                                         (cpu.children_user + cpu.children_system) -
                                         (cpu_before.children_user + cpu_before.children_system)))
        assert taken_over, "the plain folder was not taken over"
        assert while_held.returncode == 0 and last.returncode == 0, (while_held.stderr, last.stderr)
        assert not failures, failures[:3]
        assert not stale, stale[:3]
        assert held_kept, "a generation a reader held was removed"
        assert not unheld_then, unheld_then
        assert not wrong, wrong[:3]
        assert not after_kill, after_kill[:3]
        assert pages >= 2 * len(REQUESTS), pages
        assert not left, left
        assert kept == [os.path.basename(os.readlink(catalogue))], (kept, unheld(root, catalogue))
        assert os.path.isfile(thumb), "the Thumbs folder did not survive the switches"
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
