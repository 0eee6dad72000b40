#!/usr/bin/python3
"""A local search site for lumorafind: sample pictures, a catalogue written
by the catalogue writer, the settings file, and a lighttpd configuration
that runs lumorafind as CGI on 127.0.0.1.

Layout under ROOT:
  site/www/            document root (an index page and defthumb.jpg)
  site/cgi-bin/        lumorafind, its helper lumorafind-thumbnails and lumorafind.ini (only the program is served)
  site/pics/           the pictures and their thumbnails, served under their own path
  private/db/          the catalogue (never served)
  private/log, private/tmp, private/lighttpd.conf

Used by `make demo` (tools/demo.sh) and by the end-to-end test.
"""
import os
import shutil
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

COLOURS = ["red", "green", "blue", "yellow", "orange", "purple"]
SUBJECTS = ["sunset", "forest", "harbour", "garden", "mountain", "city"]


def fetch(url, data=None, timeout=120):
    """(status, body) of a GET, or of a POST with form data (sent as the
    search engine's own pages send it, in Windows-1252)."""
    body = urllib.parse.urlencode(data, encoding="cp1252").encode("ascii") if data is not None else None
    try:
        with urllib.request.urlopen(url, data=body, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_pictures(folder, count):
    """Coloured pictures whose names give keywords: red_sunset_01.jpg ..."""
    os.makedirs(folder, exist_ok=True)
    names = []
    for i in range(count):
        colour = COLOURS[i % len(COLOURS)]
        subject = SUBJECTS[(i // len(COLOURS)) % len(SUBJECTS)]
        name = "%s_%s_%02d.jpg" % (colour, subject, i + 1)
        size = "%dx%d" % (320 + (i % 5) * 40, 240 + (i % 3) * 30)
        subprocess.run(["convert", "-size", size, "gradient:%s-white" % colour,
                        "-fill", "black", "-pointsize", "28", "-gravity", "center",
                        "-annotate", "0", "%s %d" % (subject, i + 1),
                        "-quality", "85", os.path.join(folder, name)], check=True)
        names.append(name)
    return names


# The picture shown for hits without a thumbnail of their own. It ships with
# the search engine; the settings name it "../defthumb.jpg", relative to the
# page address /cgi-bin/lumorafind, so it lives in the document root.
DEFAULT_THUMBNAIL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "search-engine", "site",
                                 "defthumb.jpg")


def installed_tree(build, prefix):
    """Installs a build tree under prefix (cmake --install) and returns the
    places build_site takes its programs and files from."""
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
    return dict(lumorafind=os.path.join(prefix, "lib", "lumora", "cgi-bin", "lumorafind"),
                thumbnails=os.path.join(prefix, "lib", "lumora", "cgi-bin", "lumorafind-thumbnails"),
                writer=os.path.join(prefix, "bin", "lumora-catalogue-writer"),
                defthumb=os.path.join(prefix, "share", "lumora", "site", "defthumb.jpg"))


def build_site(build, root, pictures=36, port=None, debug_mode=0, auto_thumbs=True, prepare=None, installed=None):
    """prepare(pics), when given, adds files to the pictures folder before the
    catalogue is written. installed (from installed_tree), when given, names
    the programs and files to use instead of the build tree's."""
    installed = installed or dict(lumorafind=os.path.join(build, "search-engine", "lumorafind"),
                                  thumbnails=os.path.join(build, "search-engine", "lumorafind-thumbnails"),
                                  writer=os.path.join(build, "tools", "catalogue-writer"),
                                  defthumb=DEFAULT_THUMBNAIL)
    root = os.path.abspath(root)
    site, private = os.path.join(root, "site"), os.path.join(root, "private")
    www, cgi, pics = (os.path.join(site, d) for d in ("www", "cgi-bin", "pics"))
    db, log, tmp = (os.path.join(private, d) for d in ("db", "log", "tmp"))
    for d in (www, cgi, pics, db, log, tmp):
        os.makedirs(d, exist_ok=True)
    names = make_pictures(pics, pictures)
    if prepare:
        prepare(pics)
    shutil.copy2(installed["defthumb"], os.path.join(www, "defthumb.jpg"))
    subprocess.run([installed["writer"], "--folder", pics, db], check=True, stdout=subprocess.DEVNULL)
    shutil.copy2(installed["lumorafind"], os.path.join(cgi, "lumorafind"))
    # Its thumbnail helper goes beside it: lumorafind runs it from there.
    shutil.copy2(installed["thumbnails"], os.path.join(cgi, "lumorafind-thumbnails"))
    # A lumorafind linked whole hands a table in a language other than 0 to
    # its twin linked against shared libraries, beside it too.
    twin = os.path.join(os.path.dirname(installed["lumorafind"]), "lumorafind-shared")
    if os.path.exists(twin):
        shutil.copy2(twin, os.path.join(cgi, "lumorafind-shared"))
    with open(os.path.join(cgi, "lumorafind.ini"), "w") as ini:
        ini.write("[Configuration]\nVersion=Lumora v3.0\nCustomHeading=Lumora demo\n"
                  "DatabasePath=%s\nTempPath=%s\nAutoCreateThumbs=%s\n"
                  "ImageDisplayMethod=1\nDebugMode=%d\nMaxSelection=999\nShowFileDate=True\n"
                  "CheckHTMLFiles=False\n"
                  % (db, tmp, "True" if auto_thumbs else "False", debug_mode))
    with open(os.path.join(www, "index.html"), "w") as index:
        index.write('<HTML><BODY><A HREF="/cgi-bin/lumorafind">Keyword search</A> '
                    '<A HREF="/cgi-bin/lumorafind?mode=description">Text search</A></BODY></HTML>\n')
    port = port or free_port()
    conf = os.path.join(private, "lighttpd.conf")
    with open(conf, "w") as c:
        c.write('''server.document-root = "%(www)s"
server.bind = "127.0.0.1"
server.port = %(port)d
server.modules = ("mod_access", "mod_alias", "mod_setenv", "mod_cgi")
server.errorlog = "%(private)s/lighttpd.err"
server.max-worker = 0
index-file.names = ("index.html")
mimetype.assign = (".jpg" => "image/jpeg", ".gif" => "image/gif", ".png" => "image/png", ".html" => "text/html")
# The settings file, logs, catalogue files and the helpers are never served.
url.access-deny = (".ini", ".Log", ".log", ".old", ".DAT", ".IDX", ".BLB", ".TMP", "~", "-thumbnails", "-shared")
static-file.exclude-extensions = (".ini")
alias.url = ("/cgi-bin/" => "%(cgi)s/", "%(pics)s/" => "%(pics)s/")
$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("/lumorafind" => "") }
setenv.add-environment = ("CGI_LOG_DIR" => "%(log)s",
                          "ASAN_OPTIONS" => "detect_leaks=0")
''' % dict(www=www, port=port, private=private, cgi=cgi, pics=pics, log=log))
    return dict(root=root, www=www, cgi=cgi, pics=pics, db=db, log=log, conf=conf, port=port, names=names,
                url="http://127.0.0.1:%d/cgi-bin/lumorafind" % port)


def _die_with_parent():
    # The server ends when the process that started it does, however it ends.
    import ctypes
    import signal
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def start_lighttpd(site, die_with_parent=False):
    proc = subprocess.Popen(["/usr/sbin/lighttpd", "-D", "-f", site["conf"]],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=_die_with_parent if die_with_parent else None)
    for _ in range(100):
        try:
            with socket.create_connection(("127.0.0.1", site["port"]), timeout=0.2):
                return proc
        except OSError:
            if proc.poll() is not None:
                raise RuntimeError("lighttpd did not start; see %s" % site["conf"])
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("lighttpd did not answer")


def run_cgi(site, query):
    """Runs lumorafind once from the shell, as the web server would."""
    env = dict(os.environ, REQUEST_METHOD="GET", QUERY_STRING=query, SCRIPT_NAME="/cgi-bin/lumorafind",
               CGI_LOG_DIR=site["log"], ASAN_OPTIONS="detect_leaks=0")
    return subprocess.run([os.path.join(site["cgi"], "lumorafind")], env=env, capture_output=True).stdout


if __name__ == "__main__":
    print(build_site(sys.argv[1], sys.argv[2]))
