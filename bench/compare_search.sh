#!/usr/bin/env bash
# lumorafind request latency per page kind (one CGI process per request)
# against the sqlite3 shell running the same query, on 1k, 10k and 100k-file
# catalogues, and peak resident size per request on the largest.
set -euo pipefail
build=${1:-build-bench}
/usr/bin/python3 "$(dirname "$0")/search_latency.py" "$build" ${SEARCH_BENCH_SIZES:-}
