#!/usr/bin/python3
"""Writes search-engine/request_functions.txt: the functions of lumorafind
that the request kinds of search_latency.py run, on a generated catalogue of
1000 files, by their link names, those that more kinds run first.

  request_functions.py BUILD_DIR

lumorafind's link puts these functions side by side at the front of its code
(search-engine/CMakeLists.txt), so that a request touches few pages of code.
The list only orders code: a stale one costs page faults, never an answer.
Run it under valgrind's callgrind; rebuild after it.
"""
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import search_latency  # noqa: E402

# A name the link script can match as it stands: no wildcard characters.
LINK_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_.$]*$")


def main():
    build = os.path.abspath(sys.argv[1])
    out_path = os.path.join(os.path.dirname(search_latency.HERE), "search-engine", "request_functions.txt")
    root = tempfile.mkdtemp(prefix="lumora_request_functions_")
    try:
        program, _, env, requests = search_latency.make_site(build, root, 1000)
        kinds_running = collections.defaultdict(set)
        for kind, (name, query, _) in enumerate(requests):
            profile = os.path.join(root, "callgrind.out")
            subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", "--callgrind-out-file=" + profile,
                            program], env=dict(env, QUERY_STRING=query), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True)
            listing = subprocess.run(["callgrind_annotate", "--threshold=100", profile], capture_output=True,
                                     text=True, check=True).stdout
            for line in listing.splitlines():
                m = re.match(r"\s*[\d,]+ \([\d. %]+\)\s+\?\?\?:(\S+) \[(.*)\]$", line)
                # Functions of the ordered section read as of no object.
                if m and m.group(2) in (program, "???") and LINK_NAME.match(m.group(1)):
                    kinds_running[m.group(1)].add(kind)
            print("  %-22s %d functions so far" % (name, len(kinds_running)), flush=True)
        # Those more kinds run first; those the same kinds run side by side.
        names = sorted(kinds_running, key=lambda f: (-len(kinds_running[f]), sorted(kinds_running[f]), f))
        with open(out_path, "w") as out:
            out.write("\n".join(names) + "\n")
        print("%d functions written to %s" % (len(names), out_path))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
