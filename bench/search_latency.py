#!/usr/bin/python3
"""CPU time and peak memory of lumorafind per request kind against SQLite's
command-line shell answering the same question on the catalogue writer's
SQLite twin, on generated catalogues of the given sizes.

  search_latency.py BUILD_DIR [SIZES...]     (default sizes: 10000 100000 1000000)

Like with like: both sides run one process per request. sqlite3 returns the
count and the page's rows with every column the page shows (file name, its
folder from KRV_Path, file date, description), in the page's order and at its
offset. The two forms are timed against a trivial C CGI (bench/trivial_cgi.c,
built here with cc) that prints a fixed page.

The text search is also timed against SQLite at its best: an FTS5 index over
the descriptions, built in the twin once before timing (not timed), answers
the same count and page. FTS5 matches whole tokens where our search matches
a substring; the word searched for ("sunset") is a whole word of the
generator's list that no other word of it contains, so both find the same
files, and the counts are checked as for every row.

Times are CPU time (user + system) of the finished child from its rusage, in
alternating pairs (ours, theirs, ours, theirs ...); the ratio is the median of
the pairs' ratios. The median page faults of each side are shown beside them:
on a virtual machine a process's first touch of a page costs far more than
most of what a small page computes, and unlike time the count does not move
with the machine's load. Peak resident size is /usr/bin/time's (the child of a small
process). Before timing, each of our pages is checked: no server error, and
the hit count the page gives equals sqlite3's count.

ROUNDS (default 11) sets the pairs per row; CATALOGUE_WRITER names another
catalogue writer to make the catalogues with; SEARCH_BENCH_PREADS=1 adds the
pread64 calls of one request on either side (strace). Each size first shows
the bytes of each table, ours by file and SQLite's with its indexes (dbstat).
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

ROUNDS = int(os.environ.get("ROUNDS", "11"))
HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = 50
FTS_TABLE = "KRV_FileText"
FTS_ROW = "text, page 1: FTS5"
P50 = PAGE * 49  # first row of page 50: what "currentpos=2400&direction=next" asks for

# The columns a hits page shows, in SQLite's twin.
SHOWN = "f.Filename, p.Path, f.FileDate, f.Description"


def page_sql(source, order, offset, score=False):
    """The count, then the page's rows with the folder joined in."""
    select = "SELECT %s FROM (%s) h JOIN KRV_File f ON f.FileID = h.FileID LEFT JOIN KRV_Path p ON p.PathID = f.PathID" % (
        SHOWN, source)
    return "SELECT COUNT(*) FROM (%s); %s ORDER BY %s LIMIT %d OFFSET %d;" % (source, select, order, PAGE, offset)


def kinds(keywords):
    def ids(ks):
        return "(SELECT KeywordID FROM KRV_Keyw WHERE KeywordName IN (%s))" % ",".join("'%s'" % k for k in ks)

    def any_of(ks):
        return "SELECT l.FileID, COUNT(*) AS Score FROM KRV_Link l WHERE l.KeywordID IN %s GROUP BY l.FileID" % ids(ks)

    def all_of(ks):
        return any_of(ks) + " HAVING COUNT(*) >= %d" % len(ks)

    def kw_query(ks, searchtype, again):
        q = "searchtype=%s&searchorder=relevancy" % searchtype
        if again:
            return "postaction=searchagain&%s&keywordlist=%s&currentpos=%d&direction=next" % (q, "%s", P50 - PAGE)
        return "postaction=search&%s&" % q + "&".join("Keywords=" + k for k in ks)

    text = "SELECT FileID FROM KRV_File WHERE instr(upper(Description), 'SUNSET') > 0"
    # The FTS5 index the twin is given (make_site): rowid is the file's key.
    fts = "SELECT rowid AS FileID FROM %s WHERE %s MATCH 'sunset'" % (FTS_TABLE, FTS_TABLE)
    text_q = "searchfield=Description&searchtext=sunset"
    allfiles_again = "postaction=searchagain&searchtype=allfiles&currentpos=%d&direction=next" % (P50 - PAGE)
    k1, k3 = keywords[:1], keywords[:3]
    # Keywords of the generator's long tail (some thousand files each), where
    # the three most common ones each link a fifth of the files: a search's
    # fixed costs show beside the cost of its hits.
    rare = keywords[3:6]
    by_score = "h.Score DESC, f.FileID"
    by_date = "f.FileDate, f.FileID"
    return [
        # (row, our query, sqlite3's statements or None for the trivial CGI, keyword names for keywordlist)
        ("empty keyword form", "", "SELECT KeywordName FROM KRV_Keyw ORDER BY KeywordName COLLATE NOCASE;", None),
        ("any of 1, page 1", kw_query(k1, "anyselect", False), page_sql(any_of(k1), by_score, 0), None),
        ("any of 1, page 50", kw_query(k1, "anyselect", True), page_sql(any_of(k1), by_score, P50), k1),
        ("any of 3, page 1", kw_query(k3, "anyselect", False), page_sql(any_of(k3), by_score, 0), None),
        ("any of 3, page 50", kw_query(k3, "anyselect", True), page_sql(any_of(k3), by_score, P50), k3),
        ("all of 3", kw_query(k3, "allselect", False), page_sql(all_of(k3), by_date, 0), None),
        ("any of 3 rare, page 1", kw_query(rare, "anyselect", False), page_sql(any_of(rare), by_score, 0), None),
        ("all of 2 + 1 rare", kw_query(k3[:2] + rare[:1], "allselect", False),
         page_sql(all_of(k3[:2] + rare[:1]), by_date, 0), None),
        ("text, page 1", "postaction=searchdescription&" + text_q, page_sql(text, by_date, 0), None),
        ("text, page 50", "postaction=searchdescagain&currentpos=%d&direction=next&%s" % (P50 - PAGE, text_q),
         page_sql(text, by_date, P50), None),
        (FTS_ROW, "postaction=searchdescription&" + text_q, page_sql(fts, by_date, 0), None),
        ("all files, page 1", "mode=all", page_sql("SELECT FileID FROM KRV_File", by_date, 0), None),
        ("all files, page 50", allfiles_again, page_sql("SELECT FileID FROM KRV_File", by_date, P50), None),
        ("file type 2, page 1", "postaction=search&searchtype=allfiles&filetypes=2",
         page_sql("SELECT FileID FROM KRV_File WHERE KRVFileType = 2", by_date, 0), None),
        ("file type 2, page 50", allfiles_again + "&filetypes=2",
         page_sql("SELECT FileID FROM KRV_File WHERE KRVFileType = 2", by_date, P50), None),
        ("text-search form", "mode=DESCRIPTION", None, None),
    ]


def cpu_seconds(argv, env):
    """User plus system time of one run of argv, output thrown away, and its
    page faults."""
    pid = os.posix_spawn(argv[0], argv, env,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                                       (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    if status != 0:
        raise RuntimeError("%s ended with status %d" % (argv[0], status))
    return usage.ru_utime + usage.ru_stime, usage.ru_minflt


def peak_kb(argv, env):
    r = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True, check=True)
    return int(r.stderr.split()[-1])


def page_total(page):
    m = re.search(rb"Your search returned (\d+) hits", page)
    if m:
        return int(m.group(1))
    if b"Your search failed to return any hits" in page:
        return 0
    return None  # a page past the last row does not say


def pread_calls(argv, env):
    """pread64 calls of one run of argv (strace -c), None without strace."""
    strace = shutil.which("strace")
    if not strace:
        return None
    r = subprocess.run([strace, "-f", "-c", "-e", "trace=pread64"] + argv, env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    m = re.search(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?pread64", r.stderr, re.M)
    return int(m.group(1)) if m else 0


# Our table files by the SQLite twin's table they hold (the twin has no
# keyword groups, default keywords, database info or thumbnails).
TWIN_TABLES = {"KRV_File": "KRV_File", "KRV_Path": "KRV_Path", "KRV_Keyw": "KRV_Keyw", "KRV_Link": "KRV_Link"}


def size_table(db, twin):
    """Bytes per table: ours by file (.DAT, .IDX, .BLB), the twin's by table
    with its indexes (dbstat), as rows (table, dat, idx, blb, ours, theirs)."""
    theirs = {}
    out = subprocess.run([shutil.which("sqlite3"), twin,
                          "SELECT m.tbl_name, sum(s.pgsize) FROM dbstat s JOIN sqlite_schema m ON m.name = s.name "
                          "GROUP BY m.tbl_name"], capture_output=True, text=True)
    for line in out.stdout.split():
        name, _, size = line.partition("|")
        theirs[name] = int(size)
    rows = []
    for table, twin_table in TWIN_TABLES.items():
        sizes = [os.path.getsize(os.path.join(db, table + ext)) if os.path.exists(os.path.join(db, table + ext)) else 0
                 for ext in (".DAT", ".IDX", ".BLB")]
        rows.append((table, *sizes, sum(sizes), theirs.get(twin_table)))
    return rows


def make_site(build, root, n):
    """A generated catalogue of n files under root with its SQLite twin and a
    CGI folder holding a copy of build's lumorafind: the program, the twin,
    the CGI environment and the request kinds with their queries resolved,
    as (name, query string, sqlite3's statements or None)."""
    sqlite3 = shutil.which("sqlite3")
    folder = os.path.join(root, str(n))
    db, cgi, tmp = (os.path.join(folder, d) for d in ("db", "cgi", "tmp"))
    for d in (db, cgi, tmp):
        os.makedirs(d)
    twin = os.path.join(folder, "cat.sqlite")
    writer = os.environ.get("CATALOGUE_WRITER", os.path.join(build, "tools", "catalogue-writer"))
    subprocess.run([writer, "--generate", str(n), "--seed", "5", "--sqlite", twin, db], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    program = os.path.join(cgi, "lumorafind")
    shutil.copy2(os.path.join(build, "search-engine", "lumorafind"), program)
    # Its thumbnail helper goes beside it, as installed (no request here makes a thumbnail).
    helper = os.path.join(build, "search-engine", "lumorafind-thumbnails")
    if os.path.exists(helper):
        shutil.copy2(helper, os.path.join(cgi, "lumorafind-thumbnails"))
    shared = os.path.join(build, "search-engine", "lumorafind-shared")
    if os.path.exists(shared):
        shutil.copy2(shared, os.path.join(cgi, "lumorafind-shared"))
    with open(os.path.join(cgi, "lumorafind.ini"), "w") as ini:
        ini.write("[Configuration]\nVersion=bench\nDatabasePath=%s\nTempPath=%s\nAutoCreateThumbs=False\n"
                  "DebugMode=0\nCheckHTMLFiles=False\n" % (db, tmp))
    # SQLite's full-text index over the descriptions, for the FTS5 row; built
    # once here, not timed.
    subprocess.run([sqlite3, twin, "CREATE VIRTUAL TABLE %s USING fts5(Description, content='KRV_File', "
                    "content_rowid='FileID'); INSERT INTO %s(%s) VALUES('rebuild');"
                    % (FTS_TABLE, FTS_TABLE, FTS_TABLE)], check=True)
    # The three most common keywords, then three of the tail.
    keywords = subprocess.run([sqlite3, twin, "SELECT KeywordName FROM KRV_Keyw WHERE KeywordID <= 3 OR "
                               "KeywordID IN (101, 102, 103) ORDER BY KeywordID"],
                              capture_output=True, text=True, check=True).stdout.split()
    env = dict(os.environ, REQUEST_METHOD="GET", SCRIPT_NAME="/cgi-bin/lumorafind",
               CGI_LOG_DIR=os.path.join(folder, "log"))
    requests = []
    for name, query, sql, again in kinds(keywords):
        if again:
            ids = subprocess.run([sqlite3, twin, "SELECT group_concat(KeywordID, '%%2C') FROM KRV_Keyw "
                                  "WHERE KeywordName IN (%s)" % ",".join("'%s'" % k for k in again)],
                                 capture_output=True, text=True, check=True).stdout.strip()
            query = query % ids
        requests.append((name, query, sql))
    return program, twin, env, requests


def main():
    # Read here, not on import: the shapes script imports this one with its
    # own arguments.
    build = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
    sizes = [int(s) for s in sys.argv[2:]] or [10000, 100000, 1000000]
    root = tempfile.mkdtemp(prefix="lumora_bench_search_")
    try:
        trivial = os.path.join(root, "trivial_cgi")
        subprocess.run(["cc", "-O2", "-o", trivial, os.path.join(HERE, "trivial_cgi.c")], check=True)
        sqlite3 = shutil.which("sqlite3")
        table = []
        counting = os.environ.get("SEARCH_BENCH_PREADS") == "1"
        for n in sizes:
            program, twin, env, requests = make_site(build, root, n)
            print("== %d files" % n, flush=True)
            # The twin's FTS5 table is left out: it is the text search's
            # comparison, not part of the catalogue.
            subprocess.run([sqlite3, twin, "DROP TABLE IF EXISTS %s;" % FTS_TABLE], check=True)
            print("  bytes per table: ours (.DAT + .IDX + .BLB) / sqlite3's (table and its indexes)")
            for t, dat, idx, blb, ours_b, theirs_b in size_table(os.path.join(root, str(n), "db"), twin):
                print("  %-9s %11d + %11d + %11d = %11d / %s (%.2f)" % (
                    t, dat, idx, blb, ours_b, theirs_b, ours_b / theirs_b if theirs_b else float("nan")))
            subprocess.run([sqlite3, twin, "CREATE VIRTUAL TABLE %s USING fts5(Description, content='KRV_File', "
                            "content_rowid='FileID'); INSERT INTO %s(%s) VALUES('rebuild');"
                            % (FTS_TABLE, FTS_TABLE, FTS_TABLE)], check=True)
            for name, query, sql in requests:
                e = dict(env, QUERY_STRING=query)
                page = subprocess.run([program], env=e, capture_output=True).stdout
                if b"Status: 500" in page[:200] or not page:
                    print("  %-22s lumorafind answered an error page" % name)
                    continue
                theirs_argv = [trivial] if sql is None else [sqlite3, twin, sql]
                note = ""
                if sql is not None and sql.startswith("SELECT COUNT"):
                    counted = subprocess.run(theirs_argv, capture_output=True, text=True, check=True).stdout
                    expected = int(counted.split("\n", 1)[0])
                    shown = page_total(page)
                    if shown is not None and shown != expected:
                        note = "  ANSWERS DIFFER: %d hits, sqlite3 %d" % (shown, expected)
                    else:
                        note = "  (%d hits)" % expected
                ours, theirs, ratios, faults = [], [], [], ([], [])
                for _ in range(ROUNDS):
                    a, fa = cpu_seconds([program], e)
                    b, fb = cpu_seconds(theirs_argv, e)
                    ours.append(a)
                    theirs.append(b)
                    ratios.append(a / b if b > 0 else float("inf"))
                    faults[0].append(fa)
                    faults[1].append(fb)
                ours_kb, theirs_kb = peak_kb([program], e), peak_kb(theirs_argv, e)
                if counting:
                    note += "  pread64 %s / %s" % (pread_calls([program], e), pread_calls(theirs_argv, e))
                row = (n, name, statistics.median(ours) * 1e3, statistics.median(theirs) * 1e3,
                       statistics.median(ratios), ours_kb, theirs_kb, sql is None)
                table.append(row)
                print("  %-22s lumorafind %8.2f ms  %s %8.2f ms  ratio %5.2f  peak %6d / %6d KB  faults %4d / %4d%s"
                      % (name, row[2], "trivial" if sql is None else "sqlite3", row[3], row[4], ours_kb, theirs_kb,
                         statistics.median(faults[0]), statistics.median(faults[1]), note), flush=True)
        print()
        print("CPU ms of one request, lumorafind / sqlite3 (ratio), median of %d alternating pairs;" % ROUNDS)
        print("the text-search form against the trivial C CGI; %r: sqlite3 answers from an FTS5 index" % FTS_ROW)
        print("(token match) where we search substrings, with the same hits. Peak RSS in MB, ours / theirs.")
        names = [k[0] for k in kinds(["a", "b", "c"])]
        print("| request | " + " | ".join("%s files" % format(n, ",") for n in sizes) +
              " | peak RSS at %s |" % format(max(sizes), ","))
        print("|---" * (len(sizes) + 2) + "|")
        for name in names:
            cells = []
            for n in sizes:
                r = [t for t in table if t[0] == n and t[1] == name]
                cells.append("%.1f / %.1f (%.2f)" % (r[0][2], r[0][3], r[0][4]) if r else "-")
            big = [t for t in table if t[0] == max(sizes) and t[1] == name]
            peak = "%.1f / %.1f" % (big[0][5] / 1024, big[0][6] / 1024) if big else "-"
            print("| %s | %s | %s |" % (name, " | ".join(cells), peak))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
