#!/usr/bin/python3
"""The installed tree: `cmake --install` of a build into a scratch prefix
holds the programs, the page templates, the default thumbnail and the help
pages, and nothing outside the prefix; its lumorafind answers a CGI request
and its lumoracfg starts (offscreen) and stays up.

    install_tree.py BUILD_DIR
"""
import os
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1])
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)


with tempfile.TemporaryDirectory() as scratch:
    stage, prefix = os.path.join(scratch, "stage"), "/usr"
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                   env=dict(os.environ, DESTDIR=stage), stdout=subprocess.DEVNULL)
    top = os.listdir(stage)
    check(top == ["usr"], "the install wrote outside its prefix: %s" % top)
    root = stage + prefix
    for rel in ("bin/lumoracfg", "bin/lumora-catalogue-writer", "bin/lumora-page-templates",
                "lib/lumora/cgi-bin/lumorafind", "lib/lumora/cgi-bin/lumorafind-thumbnails",
                "share/lumora/templates/KSearch.htm",
                "share/lumora/templates/DSearch.htm", "share/lumora/templates/HitsPage.htm",
                "share/lumora/site/defthumb.jpg", "share/lumora/help/index.html"):
        check(os.path.isfile(os.path.join(root, rel)), "missing " + rel)
    for rel in ("bin/lumoracfg", "lib/lumora/cgi-bin/lumorafind", "lib/lumora/cgi-bin/lumorafind-thumbnails"):
        check(os.access(os.path.join(root, rel), os.X_OK), rel + " is not executable")
    # A lumorafind linked whole (no program interpreter) needs its twin linked
    # against shared libraries for tables in a language other than 0.
    with open(os.path.join(root, "lib/lumora/cgi-bin/lumorafind"), "rb") as f:
        whole = b"ld-linux" not in f.read(4096)
    if whole:
        twin = os.path.join(root, "lib/lumora/cgi-bin/lumorafind-shared")
        check(os.access(twin, os.X_OK), "lib/lumora/cgi-bin/lumorafind-shared is missing or not executable")
    ksearch = os.path.join(root, "share/lumora/templates/KSearch.htm")
    if os.path.isfile(ksearch):
        text = open(ksearch, "rb").read()
        check(b"%HEADING_TEXT%" in text and b"<FORM" in text.upper(), "KSearch.htm is not the keyword page")

    # A CGI request with no settings file: the keyword page with its warning.
    program = os.path.join(root, "lib/lumora/cgi-bin/lumorafind")
    env = dict(os.environ, REQUEST_METHOD="GET", QUERY_STRING="", SCRIPT_NAME="/cgi-bin/lumorafind",
               GATEWAY_INTERFACE="CGI/1.1", CGI_LOG_DIR=os.path.join(scratch, "log"),
               ASAN_OPTIONS="detect_leaks=0")
    answer = subprocess.run([program], env=env, capture_output=True, timeout=60)
    head, _, body = answer.stdout.partition(b"\r\n\r\n")
    check(answer.returncode == 0, "lumorafind exited with %d" % answer.returncode)
    check(b"text/html" in head.lower(), "lumorafind sent no HTML page: %r" % head[:200])
    check(b"<FORM" in body.upper(), "lumorafind's page has no search form")

    # The configuration tool starts and stays up until it is stopped.
    tool = subprocess.Popen([os.path.join(root, "bin/lumoracfg")],
                            env=dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_CONFIG_HOME=scratch,
                                     ASAN_OPTIONS="detect_leaks=0"),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(3)
    check(tool.poll() is None, "lumoracfg ended at start: %r" % (tool.stderr.read()[-500:] if tool.poll() is not None else b""))
    tool.terminate()
    tool.wait(10)

sys.exit(1 if failures else 0)
