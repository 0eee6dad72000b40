#!/usr/bin/env bash
# Runs bench_sql_statements several times (the machine may be busy) and prints,
# per statement, the median CPU time of each side and the median of the
# per-round ratios ours / SQLite (below 1 means we are faster); the row counts
# of both sides must agree, and for the writes the sums over the data they
# left ("check"). The writes also give SQLite with its database on a file
# beside our tables, as durable as our COMMIT ("file"), and that ratio.
#   bench/compare_sql.sh [build dir]      BENCHMARK_FILTER=Insert picks shapes
set -euo pipefail
build=${1:-build-bench}
source "$(dirname "$0")/benchmark_rounds.sh"
ROUNDS=${ROUNDS:-5} run_benchmark_rounds "$build" bench_sql_statements
/usr/bin/python3 - "$rounds_dir" <<'PY'
import glob, json, statistics, sys
rounds = []
for path in sorted(glob.glob(sys.argv[1] + "/run*.json")):
    cpu, counters = {}, {}
    for b in json.load(open(path))["benchmarks"]:
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        cpu[b["name"]] = b["cpu_time"] * scale
        counters[b["name"]] = (b.get("rows"), b.get("check"))
    rounds.append((cpu, counters))
shapes = ["JoinOrderBy", "GroupHaving", "Like", "Walk", "TopOrderBy", "TopUnindexed", "GroupJoin", "InSelect",
          "FalseCross", "TopZero",
          "WorstOrder", "UpdateTenth", "Insert", "InsertTexts", "DeleteRange", "MemoUpdate"]
for shape in shapes:
    ours, ref = "BM_Lumora_" + shape, "BM_Sqlite_" + shape
    if ours not in rounds[0][0] or ref not in rounds[0][0]:
        continue
    a = statistics.median(r[0][ours] for r in rounds)
    b = statistics.median(r[0][ref] for r in rounds)
    ratio = statistics.median(r[0][ours] / r[0][ref] for r in rounds)
    (rows_a, check_a), (rows_b, check_b) = rounds[0][1][ours], rounds[0][1][ref]
    if check_a is None:
        what = f"rows {rows_a:.0f}"
        note = "" if rows_a == rows_b else f"  ROW COUNTS DIFFER ({rows_a:.0f} vs {rows_b:.0f})"
    else:
        what = f"check {check_a:.0f}"
        note = "" if check_a == check_b else f"  DATA DIFFERS ({check_a:.0f} vs {check_b:.0f})"
    onFile = "BM_SqliteFile_" + shape
    if onFile in rounds[0][0]:
        c = statistics.median(r[0][onFile] for r in rounds)
        fileRatio = statistics.median(r[0][ours] / r[0][onFile] for r in rounds)
        check_c = rounds[0][1][onFile][1]
        if check_c != check_a:
            note += f"  FILE DATA DIFFERS ({check_a:.0f} vs {check_c:.0f})"
        what += f"  file {c:8.2f} ms  ratio {fileRatio:7.2f}"
    print(f"{shape:12s} ours {a:9.2f} ms  sqlite {b:8.2f} ms  ratio {ratio:7.2f}  {what}{note}")
PY
