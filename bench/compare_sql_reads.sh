#!/usr/bin/env bash
# Runs bench_sql_reads several times (the machine may be busy) and prints,
# per statement, the median CPU time of each side, the median of the
# per-round ratios ours / SQLite (below 1 means we are faster), the row
# counts, and whether both sides gave the same rows.
set -euo pipefail
build=${1:-build-bench}
source "$(dirname "$0")/benchmark_rounds.sh"
ROUNDS=${ROUNDS:-5} run_benchmark_rounds "$build" bench_sql_reads
/usr/bin/python3 - "$rounds_dir" <<'PY'
import glob, json, statistics, sys
rounds = []
for path in sorted(glob.glob(sys.argv[1] + "/run*.json")):
    cpu, rows, same = {}, {}, {}
    for b in json.load(open(path))["benchmarks"]:
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        name = b["name"].split("/")[0]
        cpu[name] = b["cpu_time"] * scale
        rows[name] = b.get("rows")
        same[name] = b.get("same")
    rounds.append((cpu, rows, same))
shapes = ["JoinOrderBy", "Walk", "Group3", "InSelect", "InSelectNarrowed", "ConstantFalse", "ConstantFalseTurned", "Join4Worst", "TopZero", "Join7", "Join8", "Chain64", "JoinClausesByWhereKey", "GroupHaving", "DeleteMemos"]
for shape in shapes:
    ours, ref = "BM_Lumora_" + shape, "BM_Sqlite_" + shape
    if ours not in rounds[0][0] or ref not in rounds[0][0]:
        continue
    a = statistics.median(r[0][ours] for r in rounds)
    b = statistics.median(r[0][ref] for r in rounds)
    ratio = statistics.median(r[0][ours] / r[0][ref] for r in rounds)
    ra, rb = rounds[0][1][ours], rounds[0][1][ref]
    note = "" if ra == rb else f"  ROW COUNTS DIFFER ({ra:.0f} vs {rb:.0f})"
    if rounds[0][2][ours] != 1:
        note += "  ROWS DIFFER"
    print(f"{shape:16s} ours {a:9.3f} ms  sqlite {b:8.3f} ms  ratio {ratio:7.2f}  rows {ra:.0f}{note}")
    onfile = "BM_SqliteFile_" + shape
    if onfile in rounds[0][0]:
        c = statistics.median(r[0][onfile] for r in rounds)
        ratio = statistics.median(r[0][ours] / r[0][onfile] for r in rounds)
        print(f"{shape + ' (SQLite on file)':16s} ours {a:9.3f} ms  sqlite {c:8.3f} ms  ratio {ratio:7.2f}")
PY
