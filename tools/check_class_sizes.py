#!/usr/bin/python3
"""Holds the large classes to their ceilings: the public members, the members
in all and the public data members each class may have, counted as
count_public_members.py counts them (clang's AST of the header). A class that
grows past its ceiling fails here, so growth is a decision: raise the ceiling
in the same commit, and say why in its message.

  check_class_sizes.py SOURCE_ROOT

Exits 0 when every class is within its ceilings, 1 otherwise; under CI=true a
missing clang++ is a failure, elsewhere the check is skipped (exit 77).
"""
import os, shutil, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from count_public_members import count  # noqa: E402

# class, header, public members, members in all, public data members.
CEILINGS = [
    ("TDataCursor", "engine/cursor/data_cursor.h", 49, 98, 0),
    ("TCursorLocks", "engine/cursor/cursor_locks.h", 23, 28, 0),
    ("TCursorRecords", "engine/cursor/cursor_records.h", 14, 17, 0),
    ("TCursorProbes", "engine/cursor/cursor_probes.h", 13, 26, 0),
    ("TCursorBounds", "engine/cursor/cursor_bounds.h", 10, 14, 0),
    ("TCursorNavigator", "engine/cursor/cursor_navigator.h", 33, 68, 0),
    ("TCursorChanges", "engine/cursor/cursor_changes.h", 21, 53, 0),
    ("TCursorFields", "engine/cursor/cursor_fields.h", 21, 30, 0),
    ("TTableMaintenance", "engine/cursor/table_maintenance.h", 64, 177, 2),
    ("TDataTable", "engine/tables/data_table.h", 109, 202, 0),
    ("TDataQuery", "engine/sql/sql_statement_model.h", 106, 142, 0),
    ("TImageIO", "imaging/io/image_io.h", 122, 162, 15),
    ("TdmVekData", "catalogue/data_module.h", 122, 136, 29),
]


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    if shutil.which("clang++") is None:
        if os.environ.get("CI") == "true":
            print("missing under CI=true: clang++ (Debian package clang)")
            return 1
        print("skipped: no clang++ (Debian package clang)")
        return 77
    failures = 0
    for name, header, max_public, max_all, max_data in CEILINGS:
        members, _ = count(root, header, name)
        public = members["public"]
        in_all = sum(len(v) for v in members.values())
        data = sum(1 for kind, _ in public if kind == "data")
        print("%s: %d public (ceiling %d), %d in all (%d), %d public data (%d)"
              % (name, len(public), max_public, in_all, max_all, data, max_data))
        for what, value, ceiling in (("public members", len(public), max_public),
                                     ("members in all", in_all, max_all),
                                     ("public data members", data, max_data)):
            if value > ceiling:
                print("  %s has %d %s, past its ceiling of %d (%s)" % (name, value, what, ceiling, header))
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
