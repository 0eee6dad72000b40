#!/usr/bin/python3
"""The installed tree: `cmake --install` of a build into a scratch prefix
holds the programs, the page templates, the default thumbnail and the help
pages, and nothing outside the prefix; its lumorafind answers a CGI request
and its lumoracfg starts (offscreen) and stays up. The installed tools
answer --help and refuse an unknown option. The uninstall removes every
file the install put down and the folders it made. A tree configured for
the prefix /usr (as `make install PREFIX=/usr` does) puts the CGI programs
in lib/lumora/cgi-bin, as for /usr/local.

    install_tree.py BUILD_DIR
"""
import os
import re
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1])
source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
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
    # The installed writer links no SQLite: only the test trees' twin writes it.
    with open(os.path.join(root, "bin/lumora-catalogue-writer"), "rb") as f:
        check(b"libsqlite3" not in f.read(), "bin/lumora-catalogue-writer links SQLite")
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

    # The tools' --help, and an unknown option.
    quiet = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    for tool_name in ("bin/lumora-catalogue-writer", "bin/lumora-page-templates"):
        program = os.path.join(root, tool_name)
        helped = subprocess.run([program, "--help"], capture_output=True, env=quiet, timeout=60)
        check(helped.returncode == 0 and b"usage:" in helped.stdout,
              "%s --help: status %d, %r" % (tool_name, helped.returncode, helped.stdout[:200]))
        wrong = subprocess.run([program, "--no-such-option"], capture_output=True, env=quiet, timeout=60,
                               cwd=scratch)
        check(wrong.returncode == 2 and b"--no-such-option" in wrong.stderr,
              "%s --no-such-option: status %d, %r" % (tool_name, wrong.returncode, wrong.stderr[:200]))
    check(not os.path.exists(os.path.join(scratch, "--help")), "lumora-page-templates took --help for a folder")

    # Every file is in the manifest (the page templates too), and the
    # uninstall leaves nothing but the DESTDIR itself.
    with open(os.path.join(build, "install_manifest.txt")) as f:
        manifest = [line.strip() for line in f if line.strip()]
    installed = sorted("/" + os.path.relpath(os.path.join(d, n), stage) for d, _, names in os.walk(stage) for n in names)
    check(sorted(manifest) == installed, "files outside the install manifest: %s" %
          sorted(set(installed) - set(manifest))[:5])
    done = subprocess.run(["/usr/bin/python3", os.path.join(source, "tools", "uninstall.py"),
                           os.path.join(build, "install_manifest.txt"), prefix, stage], capture_output=True)
    check(done.returncode == 0, "uninstall failed: %r" % done.stderr[-300:])
    left = [os.path.join(d, n) for d, ds, fs in os.walk(stage) for n in ds + fs]
    check(left == [], "the uninstall left %s" % left[:10])
    check(os.path.isdir(stage), "the uninstall removed the DESTDIR itself")

    # A manifest of another install is refused, and removes nothing.
    os.makedirs(os.path.join(scratch, "other", "usr", "bin"))
    keep = os.path.join(scratch, "other", "usr", "bin", "keep")
    open(keep, "w").close()
    with open(os.path.join(scratch, "foreign.txt"), "w") as f:
        f.write("/usr/bin/keep\n/etc/passwd\n")
    done = subprocess.run(["/usr/bin/python3", os.path.join(source, "tools", "uninstall.py"),
                           os.path.join(scratch, "foreign.txt"), "/usr", os.path.join(scratch, "other")],
                          capture_output=True)
    check(done.returncode != 0 and os.path.exists(keep), "uninstall followed a foreign manifest")

    # Configured for the prefix /usr, the CGI programs still go to
    # lib/lumora/cgi-bin (GNUInstallDirs would give lib/<multiarch> there).
    usr_tree = os.path.join(scratch, "usr-tree")
    configured = subprocess.run(["cmake", "-S", source, "-B", usr_tree, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                                 "-DLUMORA_SANITIZE=OFF", "-DLUMORA_TESTS=OFF", "-DCMAKE_INSTALL_PREFIX=/usr"],
                                capture_output=True, text=True)
    check(configured.returncode == 0, "configuring for /usr failed: %s" % configured.stderr[-500:])
    if configured.returncode == 0:
        rules = open(os.path.join(usr_tree, "search-engine", "cmake_install.cmake")).read()
        # CMake's own rules, and the programs' (renamed into their folder).
        places = set(re.findall(r'"\$\{CMAKE_INSTALL_PREFIX\}/([^"]*cgi-bin)"', rules))
        places |= set(re.findall(r'LUMORA_PROGRAM_FOLDER "([^"]*cgi-bin)"', rules))
        check(places == {"lib/lumora/cgi-bin"}, "for /usr the CGI programs go to %s" % places)

sys.exit(1 if failures else 0)
