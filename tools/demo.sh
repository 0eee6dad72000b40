#!/bin/sh
# make demo: builds lumorafind, lumoracfg and the catalogue writer in a
# Release tree, writes a demo catalogue over generated sample pictures, makes
# their thumbnails and serves the search engine through lighttpd on
# 127.0.0.1 until Ctrl-C (or SIGTERM, or a closed terminal).
#   tools/demo.sh [BUILD_DIR]       (JOBS=n sets the build's parallelism)
set -eu
BUILD=${1:-build-release}
SRC=$(cd "$(dirname "$0")/.." && pwd)
cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" --target lumorafind lumoracfg catalogue_writer
ROOT=$(mktemp -d "${TMPDIR:-/tmp}/lumora-demo.XXXXXX")
exec /usr/bin/python3 - "$BUILD" "$ROOT" "$SRC" <<'PY'
import os, shutil, signal, subprocess, sys
sys.path.insert(0, os.path.join(sys.argv[3], "tools"))
import search_site
build, root, src = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]


def stop(signum, frame):
    raise SystemExit(0)


# A closed terminal (SIGHUP) or a kill (SIGTERM) cleans up as Ctrl-C does.
for s in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(s, stop)


def say(text):
    try:
        print(text, flush=True)
    except OSError:
        pass  # the terminal may be gone


server = None
try:
    site = search_site.build_site(build, root, pictures=36)
    # The thumbnails, as a server without a desktop makes them.
    subprocess.run([os.path.join(build, "tools", "catalogue-writer"), "--thumbnails",
                    os.path.join(site["cgi"], "lumorafind.ini")], check=True, stdout=subprocess.DEVNULL)
    # The configuration tool's own settings point at the demo, so that it
    # opens there without touching the user's.
    config = os.path.join(root, "private", "config")
    os.makedirs(os.path.join(config, "lumora"), exist_ok=True)
    with open(os.path.join(config, "lumora", "user.ini"), "w") as user:
        user.write("[SOFTWARE\\Taviro\\Korvia Manager]\nLMRConfigFile=%s\nLMRDBPath=%s\n"
                   % (os.path.join(site["cgi"], "lumorafind.ini"), site["db"]))
    server = search_site.start_lighttpd(site, die_with_parent=True)
    say("Lumora demo: %s  (Ctrl-C stops it)" % site["url"])
    say("Configuration tool on the demo catalogue:\n  XDG_CONFIG_HOME=%s %s"
        % (config, os.path.join(build, "config-tool", "lumoracfg")))
    server.wait()
except KeyboardInterrupt:
    pass
finally:
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if server and server.poll() is None:
        server.terminate()
        try:
            server.wait(10)
        except Exception:
            server.kill()
    shutil.rmtree(root, ignore_errors=True)
    say("Lumora demo stopped.")
PY
