#!/bin/sh
# The long run of random join shapes against SQLite: every shape canned and
# live, with and without NOJOINOPTIMIZE. Usage: run_join_shapes.sh BUILD_DIR
# [SHAPES] [SEED]; a Release tree runs 100,000 shapes in minutes.
set -e
build=${1:?build directory}
LUMORA_JOIN_SHAPES=${2:-100000} LUMORA_JOIN_SEED=${3:-1} exec "$build/tests/test_engine_sql" \
  --gtest_also_run_disabled_tests --gtest_filter='RandomJoinShapes.DISABLED_LongRun'
