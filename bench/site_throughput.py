#!/usr/bin/python3
"""Requests per second of a search site set up as the README's recipe sets
it up (WildCardValue links, the helpers beside lumorafind, lighttpd with the
README's block), at FILES pictures (default 100,000) with every thumbnail
built, under `ab -c 8`: a text search ("sunset", first page of 50 hits),
the first page of all files, and the text search form.

    site_throughput.py BUILD_DIR [FILES]       (REQUESTS=200 per kind)

BUILD_DIR is a Release tree (lumorafind, its helpers and the catalogue
writer built). The pictures are hard links to one small JPEG and the
thumbnails hard links to one thumbnail, so the folder costs no room; names
and folders are drawn like the catalogue writer's generator (40 files a
folder). The load average and the core count are printed beside the
figures: they mean little on a busy machine.
"""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

from PIL import Image

build = os.path.abspath(sys.argv[1])
files = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
REQUESTS = int(os.environ.get("REQUESTS", "200"))
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tools"))
import search_site  # noqa: E402

WORDS = ["sunset", "beach", "mountain", "family", "holiday", "garden", "river", "city", "winter", "summer",
         "portrait", "dog", "cat", "wedding", "birthday", "forest", "lake", "snow", "harbour", "bridge"]


def readme_lighttpd_block():
    text = open(os.path.join(SOURCE, "README.md"), encoding="utf-8").read()
    lines = text.split("\n")
    start = next(i for i, l in enumerate(lines) if l.startswith("    server.modules"))
    block = []
    for l in lines[start:]:
        if not l.startswith("    "):
            break
        block.append(l[4:])
    return "\n".join(block) + "\n"


def main():
    root = tempfile.mkdtemp(prefix="site-throughput-")
    server = None
    try:
        pics, lumora, www = (os.path.join(root, "srv", "pictures"), os.path.join(root, "srv", "lumora"),
                             os.path.join(root, "www"))
        cgi = os.path.join(lumora, "cgi-bin")
        for d in (pics, cgi, www, os.path.join(cgi, "log")):
            os.makedirs(d, exist_ok=True)
        picture, thumb = os.path.join(root, "picture.jpg"), os.path.join(root, "thumb.jpg")
        Image.new("RGB", (400, 300), (200, 120, 40)).save(picture, quality=85)
        Image.new("RGB", (120, 90), (200, 120, 40)).save(thumb, quality=75)
        rng = random.Random(7)
        for i in range(files):
            folder = os.path.join(pics, str(2000 + (i // 40) % 25), "%s %d" % (WORDS[(i // 40) * 7 % len(WORDS)], i // 40))
            if i % 40 == 0:
                os.makedirs(folder, exist_ok=True)
            stem = "%s %s %d" % (rng.choice(WORDS), rng.choice(WORDS), i)
            if i % 30000 == 0:
                # A file system allows some 65,000 links to one file.
                shutil.copy(os.path.join(root, "picture.jpg"), picture + ".%d" % i)
                shutil.copy(os.path.join(root, "thumb.jpg"), thumb + ".%d" % i)
                source_picture, source_thumb = picture + ".%d" % i, thumb + ".%d" % i
            os.link(source_picture, os.path.join(folder, stem + ".jpg"))
            os.link(source_thumb, os.path.join(folder, stem + "_thb.jpg"))
        writer = os.path.join(build, "tools", "catalogue-writer")
        subprocess.run([writer, "--folder", pics, "--wildcard", os.path.join(lumora, "catalogue")], check=True)
        for name in ("lumorafind", "lumorafind-thumbnails", "lumorafind-shared"):
            program = os.path.join(build, "search-engine", name)
            if os.path.exists(program):
                shutil.copy2(program, cgi)
        with open(os.path.join(cgi, "lumorafind.ini"), "w") as ini:
            ini.write("[Configuration]\nVersion=Lumora v3.0\nDatabasePath=%s\nWildCardValue=../../pictures\n"
                      % os.path.join(lumora, "catalogue"))
        port = search_site.free_port()
        conf = os.path.join(root, "lighttpd.conf")
        with open(os.path.join(root, "50-lumora.conf"), "w") as f:
            f.write(readme_lighttpd_block().replace("/srv/", root + "/srv/"))
        with open(conf, "w") as f:
            f.write('server.modules = ("mod_indexfile", "mod_access", "mod_alias", "mod_redirect")\n'
                    'server.document-root = "%s"\nserver.bind = "127.0.0.1"\nserver.port = %d\n'
                    'server.max-worker = 0\nserver.errorlog = "%s/lighttpd.err"\ninclude "%s/50-lumora.conf"\n'
                    % (www, port, root, root))
        server = search_site.start_lighttpd(dict(conf=conf, port=port), die_with_parent=True)
        base = "http://127.0.0.1:%d/cgi-bin/lumorafind" % port
        kinds = [("text search \"sunset\", first page of 50",
                  base + "?postaction=searchdescription&searchtext=sunset&searchfield=Description&maxhits=50"),
                 ("first page of all files", base + "?mode=all&maxhits=50"),
                 ("text search form", base + "?mode=description")]
        for label, url in kinds:
            page = subprocess.run(["curl", "-s", url], capture_output=True).stdout
            hits = len(re.findall(rb"_thb\.jpg", page))
            if b"Error" in page and hits == 0 and "form" not in label:
                print("warning: %s shows an error" % label)
            load = os.getloadavg()[0]
            out = subprocess.run(["ab", "-q", "-c", "8", "-n", str(REQUESTS), url], capture_output=True,
                                 text=True).stdout
            rate = re.search(r"Requests per second:\s+([\d.]+)", out)
            failed = re.search(r"Failed requests:\s+(\d+)", out)
            print("%-40s %8s requests/s  (%s failed; %d thumbnails on the page; load %.1f -> %.1f, %d cores)"
                  % (label, rate.group(1) if rate else "?", failed.group(1) if failed else "?", hits, load,
                     os.getloadavg()[0], os.cpu_count()), flush=True)
            time.sleep(1)
    finally:
        if server is not None:
            server.terminate()
            server.wait(10)
        shutil.rmtree(root, ignore_errors=True)


main()
