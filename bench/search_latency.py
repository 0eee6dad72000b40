#!/usr/bin/python3
"""Request latency of lumorafind per page kind, one CGI process per request,
against SQLite's command-line shell running the same query on the same
catalogue (one process per query as well), on generated catalogues of the
given sizes; and the peak resident size of one request on the largest.

  search_latency.py BUILD_DIR [SIZES...]     (default sizes: 1000 10000 100000)

CATALOGUE_WRITER names another catalogue-writer to make the catalogues with.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1])
sizes = [int(s) for s in sys.argv[2:]] or [1000, 10000, 100000]
ROUNDS = 5
COLUMNS = "f.FileID, f.PathID, f.Filename, f.KRVFileType, f.FileSize, f.FileDate, f.OriginalExtension, f.StorageMethod"


def kinds(keywords):
    k1, k3 = keywords[:1], keywords[:3]
    ids = lambda ks: "(SELECT KeywordID FROM KRV_Keyw WHERE KeywordName IN (%s))" % ",".join("'%s'" % k for k in ks)
    join = ("SELECT %s, COUNT(*) AS Score FROM KRV_File f JOIN KRV_Link l ON l.FileID = f.FileID "
            "WHERE l.KeywordID IN %s GROUP BY f.FileID ORDER BY Score DESC LIMIT 50")
    return [
        ("search page", "", "SELECT KeywordName FROM KRV_Keyw ORDER BY KeywordName COLLATE NOCASE"),
        ("keywords x1", "postaction=search&searchtype=anyselect&searchorder=relevancy&Keywords=" + k1[0],
         join % (COLUMNS, ids(k1))),
        ("keywords x3", "postaction=search&searchtype=anyselect&searchorder=relevancy&" +
         "&".join("Keywords=" + k for k in k3), join % (COLUMNS, ids(k3))),
        ("all files p1", "mode=all", "SELECT %s FROM KRV_File f ORDER BY FileDate LIMIT 50" % COLUMNS),
        ("all files p50", "postaction=searchagain&searchtype=allfiles&currentpos=2400&direction=next",
         "SELECT %s FROM KRV_File f ORDER BY FileDate LIMIT 50 OFFSET 2450" % COLUMNS),
        ("text", "postaction=searchdescription&searchfield=Description&searchtext=sunset",
         "SELECT %s FROM KRV_File f WHERE instr(upper(Description), 'SUNSET') > 0 ORDER BY FileDate LIMIT 50"
         % COLUMNS),
    ]


def best_of(run):
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times)


def main():
    root = tempfile.mkdtemp(prefix="lumora_bench_search_")
    try:
        for n in sizes:
            folder = os.path.join(root, str(n))
            db, cgi, tmp = (os.path.join(folder, d) for d in ("db", "cgi", "tmp"))
            for d in (db, cgi, tmp):
                os.makedirs(d)
            sqlite_file = os.path.join(folder, "cat.sqlite")
            writer = os.environ.get("CATALOGUE_WRITER", os.path.join(build, "tools", "catalogue-writer"))
            subprocess.run([writer, "--generate", str(n), "--seed", "5",
                            "--sqlite", sqlite_file, db], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            program = os.path.join(cgi, "lumorafind")
            shutil.copy2(os.path.join(build, "search-engine", "lumorafind"), program)
            with open(os.path.join(cgi, "lumorafind.ini"), "w") as ini:
                ini.write("[Configuration]\nVersion=bench\nDatabasePath=%s\nTempPath=%s\nAutoCreateThumbs=False\n"
                          "DebugMode=0\nCheckHTMLFiles=False\n" % (db, tmp))
            keywords = subprocess.run(["sqlite3", sqlite_file, "SELECT KeywordName FROM KRV_Keyw ORDER BY KeywordID"
                                       " LIMIT 3"], capture_output=True, text=True, check=True).stdout.split()
            env = dict(os.environ, REQUEST_METHOD="GET", SCRIPT_NAME="/cgi-bin/lumorafind",
                       CGI_LOG_DIR=os.path.join(folder, "log"))
            print("== %d files" % n)
            for name, query, sql in kinds(keywords):
                e = dict(env, QUERY_STRING=query)
                page = subprocess.run([program], env=e, capture_output=True).stdout
                if b"200" not in page[:0] and b"Status: 500" in page:
                    print("  %-14s lumorafind answered an error page" % name)
                    continue
                ours, ours_median = best_of(lambda: subprocess.run([program], env=e, stdout=subprocess.DEVNULL))
                theirs, theirs_median = best_of(lambda: subprocess.run(["sqlite3", sqlite_file, sql],
                                                                       stdout=subprocess.DEVNULL))
                print("  %-14s lumorafind %8.1f ms  sqlite3 %8.1f ms  lumorafind / sqlite3 = %6.2f  "
                      "(medians %.1f / %.1f ms)" % (name, ours * 1e3, theirs * 1e3, ours / theirs,
                                                    ours_median * 1e3, theirs_median * 1e3))
            if n == max(sizes):
                for name, query, sql in kinds(keywords):
                    e = dict(env, QUERY_STRING=query)
                    r = subprocess.run(["/usr/bin/time", "-f", "%M", program], env=e, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, text=True)
                    s = subprocess.run(["/usr/bin/time", "-f", "%M", "sqlite3", sqlite_file, sql],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                    ours_kb, theirs_kb = int(r.stderr.split()[-1]), int(s.stderr.split()[-1])
                    print("  peak RSS %-14s lumorafind %7d KB  sqlite3 %7d KB  ratio %.2f"
                          % (name, ours_kb, theirs_kb, ours_kb / theirs_kb))
    finally:
        shutil.rmtree(root, ignore_errors=True)


main()
