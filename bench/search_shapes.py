#!/usr/bin/python3
"""CPU time of lumorafind for every shape of search request on one catalogue:
keyword sets (any of 1, any of 3, all of 3, a rare keyword, all of 2 + 1
rare) in each order (relevance, name, date, none given), with no file type,
type 1 and type 2, at positions 0, 50, 2,400 and 20,000; the text search at
pages 1, 50 and 1000; the list of all files; and the empty keyword form
against sqlite3 answering its list on the catalogue's SQLite twin.

  search_shapes.py make SITE BUILD N      a catalogue of N files (seed 5) and
                                          its twin under SITE, lumorafind's
                                          settings beside them
  search_shapes.py time SITE PROGRAM [PROGRAM2] [--rounds R] [--only REGEX]
                   [--pages DIR] [--peak]

With two programs the rounds alternate between them (A, B, A, B ...) on the
same catalogue; with one, between it and sqlite3 for the keyword form. The
times are user + system CPU of the finished child (rusage): median and best
per request. --pages DIR writes each program's page of each request to
DIR/<program number>/<request>.html, for comparing the bytes of two builds.
--peak adds the peak resident size (/usr/bin/time) of the first program.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from search_latency import cpu_seconds  # noqa: E402

PAGE = 50
ORDERS = [("rel", "relevancy"), ("name", "alphabetical"), ("date", "date"), ("none", "")]
POSITIONS = [0, 50, 2400, 20000]
TYPES = [0, 1, 2]


def keyword_names(twin):
    """The three most common keywords, then three of the generator's tail."""
    out = subprocess.run([shutil.which("sqlite3"), twin, "SELECT KeywordID, KeywordName FROM KRV_Keyw WHERE "
                          "KeywordID <= 3 OR KeywordID IN (101, 102, 103) ORDER BY KeywordID"],
                         capture_output=True, text=True, check=True).stdout.split()
    return [tuple(line.split("|")) for line in out]


def requests(twin):
    kw = keyword_names(twin)
    sets = [("any1", "anyselect", kw[:1]), ("any3", "anyselect", kw[:3]), ("all3", "allselect", kw[:3]),
            ("rare", "anyselect", kw[3:4]), ("all2rare", "allselect", kw[:2] + kw[3:4])]
    out = [("form", "")]
    for set_name, searchtype, words in sets:
        for order_name, order in ORDERS:
            for t in TYPES:
                for pos in POSITIONS:
                    q = "searchtype=%s" % searchtype
                    if order:
                        q += "&searchorder=%s" % order
                    if t:
                        q += "&filetypes=%d" % t
                    if pos == 0:
                        q = "postaction=search&" + q + "".join("&Keywords=" + name for _, name in words)
                    else:
                        q = "postaction=searchagain&%s&keywordlist=%s&currentpos=%d&direction=next" % (
                            q, "%2C".join(i for i, _ in words), pos - PAGE)
                    out.append(("%s-%s-t%d-p%d" % (set_name, order_name, t, pos), q))
    for t in TYPES:
        for page in (1, 50, 1000):
            pos = (page - 1) * PAGE
            q = "searchfield=Description&searchtext=sunset" + ("&filetypes=%d" % t if t else "")
            if pos == 0:
                q = "postaction=searchdescription&" + q
            else:
                q = "postaction=searchdescagain&currentpos=%d&direction=next&%s" % (pos - PAGE, q)
            out.append(("text-t%d-page%d" % (t, page), q))
        for pos in POSITIONS:
            q = "searchtype=allfiles" + ("&filetypes=%d" % t if t else "")
            q = ("postaction=search&" + q) if pos == 0 else \
                ("postaction=searchagain&currentpos=%d&direction=next&%s" % (pos - PAGE, q))
            out.append(("allfiles-t%d-p%d" % (t, pos), q))
    return out


def site_env(site):
    return dict(os.environ, REQUEST_METHOD="GET", SCRIPT_NAME="/cgi-bin/lumorafind",
                CGI_LOG_DIR=os.path.join(site, "log"))


def install(site, program, slot):
    """A copy of program in its own CGI folder beside the site's settings."""
    cgi = os.path.join(site, "cgi%d" % slot)
    os.makedirs(cgi, exist_ok=True)
    target = os.path.join(cgi, "lumorafind")
    shutil.copy2(program, target)
    shutil.copy2(os.path.join(site, "lumorafind.ini"), os.path.join(cgi, "lumorafind.ini"))
    return target


def make(site, build, n):
    db, tmp = os.path.join(site, "db"), os.path.join(site, "tmp")
    for d in (db, tmp):
        os.makedirs(d, exist_ok=True)
    twin = os.path.join(site, "cat.sqlite")
    subprocess.run([os.path.join(build, "tools", "catalogue-writer"), "--generate", str(n), "--seed", "5",
                    "--sqlite", twin, db], check=True)
    with open(os.path.join(site, "lumorafind.ini"), "w") as ini:
        ini.write("[Configuration]\nVersion=bench\nDatabasePath=%s\nTempPath=%s\nAutoCreateThumbs=False\n"
                  "DebugMode=0\nCheckHTMLFiles=False\n" % (db, tmp))


def time_site(site, programs, rounds, only, pages, peak):
    twin = os.path.join(site, "cat.sqlite")
    env = site_env(site)
    argvs = [[install(site, p, i)] for i, p in enumerate(programs)]
    form_sql = [shutil.which("sqlite3"), twin, "SELECT KeywordName FROM KRV_Keyw ORDER BY KeywordName COLLATE NOCASE;"]
    print("%-26s %s" % ("request", "  ".join("%17s" % ("prog%d med/best" % i) for i in range(len(argvs)))) +
          ("  sqlite3 med  ratio" if len(argvs) == 1 else "  B/A") + ("  peak KB" if peak else ""), flush=True)
    for name, query in requests(twin):
        if only and not re.search(only, name):
            continue
        e = dict(env, QUERY_STRING=query)
        for i, argv in enumerate(argvs):
            page = subprocess.run(argv, env=e, capture_output=True).stdout
            if b"Status: 500" in page[:200] or not page:
                print("%s: program %d answered an error page" % (name, i))
            if pages:
                os.makedirs(os.path.join(pages, str(i)), exist_ok=True)
                with open(os.path.join(pages, str(i), name + ".html"), "wb") as f:
                    f.write(page)
        sides = list(argvs)
        if len(argvs) == 1 and name == "form":
            sides.append(form_sql)
        times = [[] for _ in sides]
        for _ in range(rounds):
            for i, argv in enumerate(sides):
                times[i].append(cpu_seconds(argv, e)[0] * 1e3)
        cells = ["%8.1f /%6.1f" % (statistics.median(t), min(t)) for t in times[:len(argvs)]]
        line = "%-26s %s" % (name, "  ".join(cells))
        if len(sides) > len(argvs):
            ratios = [a / b for a, b in zip(times[0], times[1]) if b > 0]
            line += "  %8.1f  %5.2f" % (statistics.median(times[1]), statistics.median(ratios))
        elif len(argvs) == 2:
            line += "  %5.2f" % (statistics.median(times[1]) / statistics.median(times[0]))
        if peak:
            r = subprocess.run(["/usr/bin/time", "-f", "%M"] + argvs[0], env=e, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
            line += "  %7s" % r.stderr.split()[-1]
        print(line, flush=True)


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "make":
        make(os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]), int(sys.argv[4]))
        return
    if len(sys.argv) < 4 or sys.argv[1] != "time":
        sys.exit(__doc__)
    args = sys.argv[2:]
    rounds, only, pages, peak = 5, None, None, False
    rest = []
    i = 0
    while i < len(args):
        if args[i] == "--rounds":
            rounds = int(args[i + 1])
            i += 1
        elif args[i] == "--only":
            only = args[i + 1]
            i += 1
        elif args[i] == "--pages":
            pages = os.path.abspath(args[i + 1])
            i += 1
        elif args[i] == "--peak":
            peak = True
        else:
            rest.append(args[i])
        i += 1
    time_site(os.path.abspath(rest[0]), [os.path.abspath(p) for p in rest[1:]], rounds, only, pages, peak)


if __name__ == "__main__":
    main()
