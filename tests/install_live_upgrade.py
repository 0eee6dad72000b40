#!/usr/bin/python3
"""Programs replaced under a running search: while loops of real processes
run an installed lumorafind as a CGI program, the programs are installed
again and again, first by `cmake --install` (the rule of `make install`),
then by the README's upgrade loop into a CGI folder. Every search must
answer with its page: no program missing, half written or "Text file busy",
and every install must succeed. A plain `cp` over the running program is
run the same way to show that the loops notice such a moment.

    install_live_upgrade.py BUILD_DIR SOURCE_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
ROUNDS = 8
CONTROL_ROUNDS = 40
SEARCHERS = 2
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)
    return condition


def upgrade_block():
    """The README's loop that copies the CGI programs into the CGI folder."""
    readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    start = readme.index("\n## Upgrade a live site\n")
    text = readme[start:readme.find("\n## ", start + 1)]
    # A code block of a numbered item: seven columns in.
    for block in re.findall(r"(?:^ {7}.*\S.*\n)+", text, re.M):
        if block.lstrip().startswith("for p in"):
            return "".join(line[7:] + "\n" for line in block.splitlines())
    return None


class SearchLoop:
    """Runs one program as a CGI request, over and over, in a few threads;
    counts the answers and keeps the bad ones."""

    def __init__(self, program, scratch):
        self.program = program
        self.env = dict(os.environ, REQUEST_METHOD="GET", QUERY_STRING="", SCRIPT_NAME="/cgi-bin/lumorafind",
                        GATEWAY_INTERFACE="CGI/1.1", CGI_LOG_DIR=os.path.join(scratch, "log"),
                        ASAN_OPTIONS="detect_leaks=0")
        self.answers = 0
        self.bad = []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.run) for _ in range(SEARCHERS)]

    def one(self):
        try:
            answer = subprocess.run([self.program], env=self.env, capture_output=True, timeout=60)
        except (OSError, subprocess.SubprocessError) as error:
            return str(error)
        head, _, body = answer.stdout.partition(b"\r\n\r\n")
        if answer.returncode != 0 or b"text/html" not in head.lower() or b"<FORM" not in body.upper():
            return "status %d, %r" % (answer.returncode, (head + answer.stderr)[:200])
        return None

    def run(self):
        while not self.stop.is_set():
            wrong = self.one()
            with self.lock:
                self.answers += 1
                if wrong:
                    self.bad.append(wrong)

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join()


def replace_under_searches(label, program, scratch, install, rounds, until_bad=False):
    """Runs install() at least `rounds` times while searches run `program`;
    returns (answers, bad answers, failed installs)."""
    failed = []
    done_rounds = 0
    with SearchLoop(program, scratch) as loop:
        # At least `rounds`, and on until as many searches ran beside them
        # (a slow machine starts fewer), within bounds.
        while done_rounds < rounds or (loop.answers < rounds and done_rounds < rounds * 10):
            done_rounds += 1
            done = install()
            if done.returncode != 0 or "not replaced" in done.stderr:
                failed.append(done.stderr[-300:])
            if until_bad and (failed or loop.bad):
                break
    print("%s: %d installs, %d answers, %d bad, %d installs failed" %
          (label, done_rounds, loop.answers, len(loop.bad), len(failed)))
    return loop.answers, loop.bad, failed


def main():
    block = upgrade_block()
    check(block is not None and "mv -f" in block, "the README has no upgrade loop for the CGI folder")
    quiet = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    with tempfile.TemporaryDirectory() as scratch:
        stage = os.path.join(scratch, "stage")
        install_env = dict(quiet, DESTDIR=stage)

        def cmake_install():
            # Older than the build's file: an install that skips files it
            # takes for up to date copies the program each round.
            os.utime(os.path.join(stage, "usr/lib/lumora/cgi-bin/lumorafind"), (0, 0))
            return subprocess.run(["cmake", "--install", build, "--prefix", "/usr"], env=install_env,
                                  capture_output=True, text=True)

        subprocess.run(["cmake", "--install", build, "--prefix", "/usr"], env=install_env, check=True,
                       stdout=subprocess.DEVNULL)
        installed = os.path.join(stage, "usr/lib/lumora/cgi-bin/lumorafind")
        answers, bad, failed = replace_under_searches("cmake --install", installed, scratch, cmake_install, ROUNDS)
        check(answers >= ROUNDS, "too few searches ran beside the installs: %d" % answers)
        check(not bad, "searches failed while the install replaced the program: %s" % bad[:3])
        check(not failed, "installs failed beside running searches: %s" % failed[:3])
        left = [n for n in os.listdir(os.path.dirname(installed)) if n.startswith(".")]
        check(not left, "the install left files beside the programs: %s" % left)

        # The README's loop into a CGI folder (its names filled in).
        cgi = os.path.join(scratch, "srv/lumora/cgi-bin")
        os.makedirs(cgi)
        for name in os.listdir(os.path.dirname(installed)):
            shutil.copy2(os.path.join(os.path.dirname(installed), name), cgi)
        if block:
            filled = block.replace("/usr/local", os.path.join(stage, "usr")).replace("/srv/lumora",
                                                                                   os.path.join(scratch, "srv/lumora"))

            def readme_loop():
                return subprocess.run(["bash", "-e", "-c", filled], capture_output=True, text=True, env=quiet)

            program = os.path.join(cgi, "lumorafind")
            answers, bad, failed = replace_under_searches("README loop", program, scratch, readme_loop, ROUNDS)
            check(answers >= ROUNDS, "too few searches ran beside the README's loop: %d" % answers)
            check(not bad, "searches failed while the README's loop replaced the program: %s" % bad[:3])
            check(not failed, "the README's loop failed beside running searches: %s" % failed[:3])
            check(not [n for n in os.listdir(cgi) if n.startswith(".")], "the README's loop left files behind")

            # A plain copy over the running program: the loops must notice.
            def plain_copy():
                return subprocess.run(["cp", installed, program], capture_output=True, text=True)

            _, bad, failed = replace_under_searches("plain cp", program, scratch, plain_copy, CONTROL_ROUNDS,
                                                    until_bad=True)
            check(bad or failed, "%d plain copies over the running program went unnoticed: the search loops "
                  "cannot tell a half-written program" % CONTROL_ROUNDS)
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
