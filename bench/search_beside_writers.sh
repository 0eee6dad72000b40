#!/usr/bin/env bash
# Searches beside writing transactions for minutes: six search loops (keyword,
# all keywords, text, all files; each search a process of its own) and two
# programs whose transactions insert, change and delete files and their
# links. Prints commits, failed commits, the slowest commit, searches,
# searches unanswered within 60 s and the slowest search.
#   bench/search_beside_writers.sh [build folder] [seconds]
set -euo pipefail
build=${1:-build-release}
seconds=${2:-150}
LUMORA_SOAK_SECONDS=$seconds "$build/tests/test_search_engine" \
  --gtest_filter=SearchBesideTransactions.EverySearchIsAnsweredAndTheCommitsGoOn
