#!/bin/sh
# make demo: builds lumorafind and the catalogue writer, writes a demo
# catalogue over generated sample pictures, makes their thumbnails and
# serves the search engine through lighttpd on 127.0.0.1 until Ctrl-C.
#   tools/demo.sh [BUILD_DIR]
set -eu
BUILD=${1:-build}
SRC=$(cd "$(dirname "$0")/.." && pwd)
cmake --build "$BUILD" --target lumorafind catalogue_writer
ROOT=$(mktemp -d "${TMPDIR:-/tmp}/lumora-demo.XXXXXX")
exec /usr/bin/python3 - "$BUILD" "$ROOT" "$SRC" <<'PY'
import os, shutil, signal, sys
sys.path.insert(0, os.path.join(sys.argv[3], "tools"))
import search_site
build, root = os.path.abspath(sys.argv[1]), sys.argv[2]
server = None
try:
    site = search_site.build_site(build, root, pictures=36)
    # One listing of every file makes every thumbnail.
    search_site.run_cgi(site, "mode=all&maxhits=999&thumbstyle=0")
    server = search_site.start_lighttpd(site)
    print("Lumora demo: %s  (Ctrl-C stops it)" % site["url"], flush=True)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    server.wait()
except KeyboardInterrupt:
    pass
finally:
    if server and server.poll() is None:
        server.terminate()
        server.wait(10)
    shutil.rmtree(root, ignore_errors=True)
    print("Lumora demo stopped.")
PY
