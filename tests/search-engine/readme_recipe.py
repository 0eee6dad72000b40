#!/usr/bin/python3
"""The README's recipe is the test: the commands and configuration blocks of
"Install" and "Put the search on your web server" are read from README.md
itself and run in a scratch root, with lighttpd and a real Apache 2.4 on
127.0.0.1 serving the search over pictures in nested folders whose names
hold blanks, letters outside ASCII and the characters a URL or a shell gives
a meaning to.

Only the names the README's own table of names lists are filled in: each
path among them moves under the scratch root, and the web server's user
becomes the user running the test (www-data itself when that is root: Apache
does not serve as root). `make install` installs the tree under test (`make
install-built RELBUILD=BUILD_DIR`, the same install rule without the Release
build). Apache runs from a copy of Debian's /etc/apache2 (APACHE_CONFDIR, as
Debian's own scripts take it), with the README's block inside
000-default.conf's <VirtualHost>, the README's Apache commands run on that
copy, and its run, lock and log folders in the scratch root. Then, under
each server, every hit link and thumbnail of a keyword page, a text page,
the next page and a file-type page must answer 200 with the file's bytes;
the settings file, a catalogue file, the log and both helper programs must
be refused. Making the catalogue again keeps its count and follows the disk,
the thumbnail step then removes the thumbnail of the picture that went; and
the README's `make uninstall` leaves nothing of the install.

    readme_recipe.py BUILD_DIR SOURCE_DIR
"""
import getpass
import html
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

from PIL import Image

build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
sys.path.insert(0, os.path.join(source, "tools"))
import search_site  # noqa: E402

PATIENCE = 120
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)
    return condition


# --- reading the README ------------------------------------------------------

def section(text, title):
    start = text.index("\n## " + title + "\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def code_blocks(text):
    """The indented code blocks of a Markdown section, in order: four columns
    deeper than the text they belong to (top level, or a numbered item)."""
    blocks, base, block, blank_before = [], 0, None, True
    for line in text.split("\n"):
        indent = len(line) - len(line.lstrip(" "))
        if block is not None:
            if not line.strip() or indent >= base + 4:
                block.append(line[base + 4:] if line.strip() else "")
                continue
            blocks.append("\n".join(block).rstrip("\n") + "\n")
            block = None
        if line.strip() and indent >= base + 4 and blank_before:
            block = [line[base + 4:]]
            continue
        if line.strip():
            if re.match(r"\d+\. ", line):
                base = len(re.match(r"\d+\. ", line).group(0))
            elif indent == 0:
                base = 0
        blank_before = not line.strip()
    if block is not None:
        blocks.append("\n".join(block).rstrip("\n") + "\n")
    return blocks


def placeholder_names(text):
    """The first column of the table under "use these names"."""
    table = text[text.index("use these names"):]
    return re.findall(r"^\| `([^`]+)` \|", table[:table.index("\n\n", table.index("|"))], re.M)


readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
install_text = section(readme, "Install")
site_text = section(readme, "Put the search on your web server")
names = placeholder_names(site_text)
check({"/usr/local", "/srv/pictures", "/srv/lumora", "/var/www/html", "www-data"} <= set(names),
      "the README's table of names lacks one the recipe uses: %s" % names)


# --- the pictures ------------------------------------------------------------

# Nested folders and files with names as the issue met them: blanks, é, ü,
# ß, €, Ø, ', #, %, + and &.
PICTURES = [
    ("", "sunset harbour 01.jpg"),
    ("", "Ørsted sunset #2 + 50%.png"),
    ("Café Über", "sunset élan.jpg"),
    ("Café Über", "Müller's harbour.jpg"),
    ("Café Über/Straße €5 & Co", "sunset Straße & €5.jpg"),
    ("Café Über/Straße €5 & Co", "harbour 100% a+b.jpg"),
    ("Café Über/Straße €5 & Co/Øre #1 'x' 50%+", "sunset Øre.jpg"),
    ("Café Über/Straße €5 & Co/Øre #1 'x' 50%+", "garden ü ß.gif"),
    ("Ørsted & Søn", "garden sunset.bmp"),
    ("Ørsted & Søn", "notes sunset ß ü.txt"),
    ("Ørsted & Søn", "café € sunset.doc"),
]


def make_pictures(pics):
    for i, (folder, name) in enumerate(PICTURES):
        os.makedirs(os.path.join(pics, folder), exist_ok=True)
        path = os.path.join(pics, folder, name)
        if name.endswith((".txt", ".doc")):
            with open(path, "w", encoding="utf-8") as f:
                f.write("text of %s\n" % name)
            continue
        picture = Image.new("RGB", (200 + 17 * i, 120 + 9 * i), (40 * i % 256, 120, 255 - 20 * i))
        picture.save(path)


# --- running the recipe ------------------------------------------------------

def fill_in(text, values):
    pattern = re.compile("|".join(re.escape(n) for n in sorted(values, key=len, reverse=True)))
    return pattern.sub(lambda m: values[m.group(0)], text)


def run_shell(block, cwd):
    """Runs one block of commands as the README gives it; `make install` and
    `make uninstall` work on the tree under test."""
    block = re.sub(r"^make install\b", "make -s -C %s install-built RELBUILD=%s" % (source, build), block, flags=re.M)
    block = re.sub(r"^make uninstall\b", "make -s -C %s uninstall RELBUILD=%s" % (source, build), block, flags=re.M)
    done = subprocess.run(["bash", "-e", "-c", block], cwd=cwd, capture_output=True, text=True,
                          env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"), timeout=600)
    check(done.returncode == 0, "the README's commands failed (%d):\n%s\n%s%s" %
          (done.returncode, block, done.stdout[-2000:], done.stderr[-2000:]))
    return done


def fetch(url, data=None):
    return search_site.fetch(url, data, PATIENCE)


def page_links(page):
    """Hit links and thumbnail addresses of a hits page, as written."""
    text = page.decode("cp1252", "replace")
    links = re.findall(r'<A HREF="([^"]*)"', text) + re.findall(r'SRC="([^"]*)"', text)
    return [html.unescape(l) for l in links
            if "lumorafind" not in l and not l.startswith(("http:", "https:", "#", "javascript:"))]


def check_hits_page(label, url, page, values, expect_files):
    """Every hit link and thumbnail of the page answers 200 with the bytes of
    the file it names; the page shows the files it should."""
    pics, www = values["/srv/pictures"], values["/var/www/html"]
    links = page_links(page)
    check(links, "%s: no hits on the page" % label)
    shown = set()
    thumbnails = 0
    for link in links:
        address = urllib.parse.urljoin(url, link)
        path = urllib.parse.unquote(urllib.parse.urlsplit(address).path, encoding="utf-8", errors="strict")
        if path.startswith("/pictures/"):
            disk = os.path.join(pics, path[len("/pictures/"):])
        else:
            disk = os.path.join(www, path.lstrip("/"))
        status, body = fetch(address)
        if not check(status == 200, "%s: %s (%s) answered %d" % (label, link, address, status)):
            continue
        check(os.path.isfile(disk) and open(disk, "rb").read() == body,
              "%s: %s is not the file %s" % (label, address, disk))
        if path.endswith("_thb.jpg"):
            thumbnails += 1
            check(body[:2] == b"\xff\xd8", "%s: thumbnail %s is not a JPEG" % (label, address))
        elif path.startswith("/pictures/"):
            shown.add(os.path.relpath(disk, pics))
    for f in expect_files:
        check(f in shown, "%s: %s is not among the hits %s" % (label, f, sorted(shown)))
    images = [f for f in shown if f.lower().endswith((".jpg", ".gif", ".bmp", ".png"))]
    check(thumbnails >= len(images), "%s: %d thumbnails for %d pictures" % (label, thumbnails, len(images)))
    return shown


def base_config(values, port, scratch, readme_block):
    """What Debian's /etc/lighttpd/lighttpd.conf sets (its modules, the
    document root, the MIME types), on a port of our own, then the README's
    block as the file it names in conf-enabled."""
    conf_enabled = os.path.join(scratch, "etc", "lighttpd", "conf-enabled")
    os.makedirs(conf_enabled, exist_ok=True)
    with open(os.path.join(conf_enabled, "50-lumora.conf"), "w", encoding="utf-8") as f:
        f.write(readme_block)
    conf = os.path.join(scratch, "etc", "lighttpd", "lighttpd.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write('''server.modules = ("mod_indexfile", "mod_access", "mod_alias", "mod_redirect", "mod_setenv")
server.document-root = "%(www)s"
server.errorlog = "%(scratch)s/lighttpd.err"
server.bind = "127.0.0.1"
server.port = %(port)d
server.max-worker = 0
index-file.names = ("index.html")
url.access-deny = ("~", ".inc")
static-file.exclude-extensions = (".php", ".pl", ".fcgi")
include_shell "/usr/share/lighttpd/create-mime.conf.pl"
# The sanitizer build's programs: no leak report at the end of a request.
setenv.add-environment = ("ASAN_OPTIONS" => "detect_leaks=0")
include "%(conf_enabled)s/*.conf"
''' % dict(www=values["/var/www/html"], scratch=scratch, port=port, conf_enabled=conf_enabled))
    return conf


def apache_config(values, port, scratch, readme_block):
    """A copy of Debian's /etc/apache2 as a site owner's is after the
    README: its block inside the <VirtualHost> of 000-default.conf; then a
    port, a document root and run, lock and log folders of our own. The
    configuration folder (APACHE_CONFDIR)."""
    confdir = os.path.join(scratch, "etc", "apache2")
    shutil.copytree("/etc/apache2", confdir, symlinks=True)
    run = os.path.join(scratch, "apache2")
    for d in ("run", "lock", "log"):
        os.makedirs(os.path.join(run, d), exist_ok=True)
    user = values["www-data"]
    with open(os.path.join(confdir, "envvars"), "a", encoding="utf-8") as f:
        f.write("export APACHE_RUN_USER=%s\nexport APACHE_RUN_GROUP=%s\n" % (user, user))
        f.write("export APACHE_PID_FILE=%(r)s/run/apache2.pid\nexport APACHE_RUN_DIR=%(r)s/run\n"
                "export APACHE_LOCK_DIR=%(r)s/lock\nexport APACHE_LOG_DIR=%(r)s/log\n" % dict(r=run))

    def edit(name, old, new):
        path = os.path.join(confdir, name)
        text = open(path, encoding="utf-8").read()
        check(old in text, "Debian's %s has no %r" % (name, old))
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace(old, new))

    www = values["/var/www/html"]
    edit("ports.conf", "Listen 80\n", "Listen 127.0.0.1:%d\n" % port)
    edit("apache2.conf", "<Directory /var/www/>", "<Directory %s/>" % os.path.dirname(www))
    site = "sites-available/000-default.conf"
    edit(site, "<VirtualHost *:80>", "<VirtualHost *:%d>" % port)
    edit(site, "DocumentRoot /var/www/html", "DocumentRoot " + www)
    block = "".join("\t" + line + "\n" if line else "\n" for line in readme_block.rstrip("\n").split("\n"))
    # The sanitizer build's programs: no leak report at the end of a request.
    edit(site, "</VirtualHost>", block + "\tSetEnv ASAN_OPTIONS detect_leaks=0\n</VirtualHost>")
    return confdir


def run_apache_commands(block, confdir, port):
    """The README's Apache commands, on the copy: a2enmod and a2ensite with
    APACHE_CONFDIR, the restart starts Apache in the foreground. The
    running server, or None."""
    env = dict(os.environ, APACHE_CONFDIR=confdir)
    logs = os.path.join(os.path.dirname(os.path.dirname(confdir)), "apache2", "log")
    server = None
    for line in block.strip().split("\n"):
        command = line.split()
        if command[:1] in (["a2enmod"], ["a2ensite"], ["a2dissite"]):
            done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
            check(done.returncode == 0, "%s failed: %s%s" % (line, done.stdout, done.stderr))
        elif command == ["systemctl", "restart", "apache2"]:
            server = subprocess.Popen(
                ["bash", "-c", '. "%s/envvars" && exec /usr/sbin/apache2 -d "%s" -f "%s/apache2.conf" -DFOREGROUND'
                 % (confdir, confdir, confdir)],
                env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(logs, "stderr.txt"), "w"),
                preexec_fn=search_site._die_with_parent)
        else:
            check(False, "the README's Apache commands hold one the test does not know: " + line)
    # Under Debian's default MPM (event) the CGI module is cgid.
    check(os.path.exists(os.path.join(confdir, "mods-enabled", "cgid.load")),
          "a2enmod cgi did not turn cgid on: %s" % sorted(os.listdir(os.path.join(confdir, "mods-enabled"))))
    if not check(server is not None, "the README's Apache commands do not restart Apache"):
        return None
    for _ in range(300):
        if server.poll() is not None:
            break
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return server
        except OSError:
            time.sleep(0.1)
    error = ""
    for log in ("stderr.txt", "error.log"):
        if os.path.exists(os.path.join(logs, log)):
            error += open(os.path.join(logs, log), errors="replace").read()[-2000:]
    check(False, "Apache did not start on port %d: %s" % (port, error))
    stop(server)
    return None


def stop(server):
    if server is not None and server.poll() is None:
        server.terminate()
        try:
            server.wait(20)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait(10)


def check_site(label, port, values, cgi):
    """The pages and refusals of one web server serving the README's site."""
    url = "http://127.0.0.1:%d/cgi-bin/lumorafind" % port
    status, page = fetch(url)
    check(status == 200 and b'NAME="Keywords"' in page, "%s: the keyword page did not come: %d" % (label, status))
    images_with_sunset = [os.path.join(f, n) for f, n in PICTURES
                          if "sunset" in n and not n.endswith((".txt", ".doc"))]
    # A keyword page (the form's own POST), then its next page.
    form = dict(postaction="search", Keywords="sunset", searchtype="anyselect", searchorder="alphabetical",
                filetypes="0", thumbstyle="0", maxhits="5")
    status, page = fetch(url, form)
    check(status == 200, "%s: keyword search answered %d" % (label, status))
    first = check_hits_page(label + ": keyword page", url, page, values, [])
    nexts = re.findall(r'<A HREF="([^"]*direction=next[^"]*)"', page.decode("cp1252"))
    check(len(nexts) == 1, "%s: the keyword page has no Next link" % label)
    shown = set(first)
    if nexts:
        next_url = urllib.parse.urljoin(url, html.unescape(nexts[0]))
        status, page = fetch(next_url)
        check(status == 200, "%s: the next page answered %d" % (label, status))
        shown |= check_hits_page(label + ": next page", next_url, page, values, [])
    for f in images_with_sunset:
        check(f in shown, "%s: keyword 'sunset': %s is on neither page" % (label, f))
    # A text page (the text search form's POST, Windows-1252 as it sends).
    status, page = fetch(url, dict(postaction="searchdescription", searchtext="harbour",
                                   searchfield="Description", filetypes="0", thumbstyle="1", maxhits="50"))
    check(status == 200, "%s: text search answered %d" % (label, status))
    check_hits_page(label + ": text page", url, page, values,
                    [os.path.join(f, n) for f, n in PICTURES if "harbour" in n])
    # A file-type page: text files (type 2), with the default thumbnail.
    status, page = fetch(url, dict(postaction="search", searchtype="allfiles", filetypes="2", thumbstyle="0",
                                   maxhits="50"))
    check(status == 200, "%s: file-type search answered %d" % (label, status))
    check_hits_page(label + ": file-type page", url, page, values,
                    [os.path.join(f, n) for f, n in PICTURES if n.endswith((".txt", ".doc"))])

    # Private files are refused, whatever the address.
    catalogue_files = sorted(n for n in os.listdir(os.path.join(values["/srv/lumora"], "catalogue"))
                             if not n.startswith("."))
    check(catalogue_files, "no catalogue files")
    first_file = (catalogue_files or ["KRV_File.DAT"])[0]
    log_files = os.listdir(os.path.join(cgi, "log")) if os.path.isdir(os.path.join(cgi, "log")) else []
    private = ["/cgi-bin/lumorafind.ini", "/cgi-bin/lumorafind-thumbnails", "/cgi-bin/lumorafind-shared",
               "/cgi-bin/log/lumorafind.Log", "/cgi-bin/log/lumorafind.Log.old", "/cgi-bin/log/",
               "/cgi-bin/LUMORAFIND.INI", "/cgi-bin/./lumorafind-shared", "/cgi-bin/lumorafind%2Dthumbnails",
               "/cgi-bin/KSearch.htm", "/cgi-bin/", "/cgi-bin/../catalogue/" + first_file,
               "/pictures/../lumora/catalogue/" + first_file,
               "/cgi-bin/%2e%2e/catalogue/" + first_file]
    private += ["/cgi-bin/log/" + urllib.parse.quote(f) for f in log_files]
    for path in private:
        status, body = fetch("http://127.0.0.1:%d%s" % (port, path))
        check(status in (403, 404), "%s: %s answered %d" % (label, path, status))
    print("%s: pages, links, thumbnails and %d refusals checked" % (label, len(private)))


def main():
    scratch = tempfile.mkdtemp(prefix="readme-recipe-")
    lighttpd = apache = None
    try:
        # Apache serves as a user of its own: root's files must be readable by it.
        root = os.geteuid() == 0
        os.chmod(scratch, 0o755)
        web_user = "www-data" if root else getpass.getuser()
        values = {n: (scratch + n if n.startswith("/") else web_user) for n in names}
        pics = values["/srv/pictures"]
        make_pictures(pics)
        blocks = [fill_in(b, values) for b in code_blocks(install_text) + code_blocks(site_text)]
        configs = ("server.modules", "ScriptAlias")
        lighttpd_blocks = [b for b in blocks if b.startswith("server.modules")]
        apache_blocks = [b for b in blocks if b.startswith("ScriptAlias")]
        apache_commands = [b for b in blocks if b.startswith(("a2enmod", "a2ensite"))]
        shells = [b for b in blocks if not b.startswith(configs) and b not in apache_commands]
        check(len(lighttpd_blocks) == 1 and len(apache_blocks) == 1 and len(apache_commands) == 1,
              "the README has not one lighttpd block, one Apache block and one block of Apache commands")
        # The configuration tool's help page shows the same blocks.
        help_page = open(os.path.join(source, "config-tool", "help", "web-server.html"), encoding="utf-8").read()
        shown = [html.unescape(p).rstrip("\n") + "\n" for p in re.findall(r"<pre>(.*?)</pre>", help_page, re.S)]
        for b in code_blocks(site_text):
            if b.startswith(configs):
                check(b in shown, "web-server.html does not show the README's block:\n" + b)
        install = [b for b in shells if b.startswith("make install")]
        uninstall = [b for b in shells if b.startswith("make uninstall")]
        steps = [b for b in shells if b not in install and b not in uninstall]
        check(len(install) == 1 and len(uninstall) == 1, "the README lacks its install or uninstall command")
        os.makedirs(values["/var/www/html"], exist_ok=True)
        if failures:
            return
        run_shell(install[0], scratch)
        # Every path of the README's table of installed files is there (the
        # one marked for release trees only when this tree is one).
        rows = re.findall(r"^\| `([^`]+)` \| ([^|]*)\|", install_text, re.M)
        check(len(rows) >= 9, "the README's table of installed files has %d rows" % len(rows))
        whole = b"ld-linux" not in open(os.path.join(build, "search-engine", "lumorafind"), "rb").read(4096)
        for rel, what in rows:
            if what.strip().startswith("release trees") and not whole:
                continue
            check(os.path.exists(os.path.join(values["/usr/local"], rel)),
                  "the README names %s, which make install did not put down" % rel)
        outputs = [run_shell(b, scratch).stdout for b in steps]
        counts = [int(m) for o in outputs for m in re.findall(r"^catalogue: (\d+) files", o, re.M)]
        check(counts == [len(PICTURES)], "the catalogue writer reported %s files for %d" % (counts, len(PICTURES)))
        cgi = os.path.join(values["/srv/lumora"], "cgi-bin")
        check(os.path.isfile(os.path.join(cgi, "lumorafind-thumbnails")), "the helper is not beside lumorafind")

        port = search_site.free_port()
        conf = base_config(values, port, scratch, lighttpd_blocks[0])
        lighttpd = search_site.start_lighttpd(dict(conf=conf, port=port), die_with_parent=True)
        check_site("lighttpd", port, values, cgi)

        apache_port = search_site.free_port()
        confdir = apache_config(values, apache_port, scratch, apache_blocks[0])
        apache = run_apache_commands(apache_commands[0], confdir, apache_port)
        if apache is not None:
            check_site("Apache", apache_port, values, cgi)
            stop(apache)
            apache = None

        # Making the catalogue again: the thumbnails are not catalogued; a new
        # picture is added and a removed one dropped.
        url = "http://127.0.0.1:%d/cgi-bin/lumorafind" % port
        catalogue_step = [b for b in steps if "--folder" in b]
        thumbnail_step = [b for b in steps if "--thumbnails" in b]
        thumbs = [os.path.join(d, f) for d, _, fs in os.walk(pics) for f in fs if f.endswith("_thb.jpg")]
        pictures = [n for _, n in PICTURES if not n.endswith((".txt", ".doc"))]
        check(len(thumbs) == len(pictures), "the thumbnail step made %d thumbnails for %d pictures" %
              (len(thumbs), len(pictures)))
        out = run_shell(catalogue_step[0], scratch).stdout
        check(re.search(r"^catalogue: %d files" % len(PICTURES), out, re.M),
              "made again, the catalogue holds other files: %s" % out.strip())
        gone = os.path.join(pics, PICTURES[0][0], PICTURES[0][1])
        os.remove(gone)
        Image.new("RGB", (90, 60), (1, 2, 3)).save(os.path.join(pics, "Café Über", "sunset neu ü.jpg"))
        out = run_shell(catalogue_step[0], scratch).stdout
        check(re.search(r"^catalogue: %d files" % len(PICTURES), out, re.M),
              "after one file came and one went, the catalogue holds: %s" % out.strip())
        status, page = fetch(url, dict(postaction="search", searchtype="allfiles", filetypes="0", thumbstyle="2",
                                       maxhits="100"))
        text = page.decode("cp1252", "replace")
        check("sunset neu" in text and "sunset harbour 01" not in text,
              "the catalogue made again does not follow the disk")
        # The thumbnail step again: the new picture's thumbnail is made, the
        # one of the picture that went is removed.
        out = run_shell(thumbnail_step[0], scratch).stdout
        check(re.search(r"^thumbnails: 1 made, %d already there, 0 failed, 1 removed," % (len(pictures) - 1),
                        out, re.M), "the thumbnail step made again says: %s" % out.strip())
        check(not os.path.exists(os.path.splitext(gone)[0] + "_thb.jpg"),
              "the thumbnail of the picture that went is still there")
        check(os.path.exists(os.path.join(pics, "Café Über", "sunset neu ü_thb.jpg")),
              "the new picture has no thumbnail")
        stop(lighttpd)
        lighttpd = None

        # make uninstall: nothing of the install is left.
        run_shell(uninstall[0], scratch)
        prefix = values["/usr/local"]
        left = [os.path.join(d, f) for d, _, fs in os.walk(prefix) for f in fs]
        left += [d for d, ds, fs in os.walk(prefix) if "lumora" in os.path.basename(d)]
        check(not left, "make uninstall left %s" % left[:10])
    finally:
        stop(apache)
        stop(lighttpd)
        if failures:
            print("scratch root kept: %s" % scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)


main()
sys.exit(1 if failures else 0)
