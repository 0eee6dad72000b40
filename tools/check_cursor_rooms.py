#!/usr/bin/env python3
"""Checks that the includes of engine/cursor/ run one way: no pair of files
of the folder reaches itself again through its includes.

A pair is X.cpp with X.h (a file without its partner is a pair of its own),
and a pair uses another when one of its files includes the other's header.
Each collaborator's .cpp includes data_cursor.h, so an include of its header
from data_cursor.h or data_cursor.cpp closes a loop through the core cursor;
so does an include between two collaborators that each include the other.

What it reads: the #include "engine/cursor/..." lines of the folder's .h and
.cpp files, and nothing else (no include made through a macro or another
folder, no call).

No pair may take part in a loop: a part that needs a call of a part above
it is handed it (an interface declared in its own header and served by
the part above, set where the cursor makes its parts), never includes it.

Usage: check_cursor_rooms.py <source root>. Exit 1, with each loop named
include by include, when there is one."""
import os
import re
import sys

FOLDER = "engine/cursor"
CORE = "data_cursor"
INCLUDE = re.compile(r'^\s*#\s*include\s+"' + re.escape(FOLDER) + r'/([^"]+)"', re.M)


def pair_of(name):
    return os.path.splitext(name)[0]


def read_pairs(folder):
    """Each pair with the pairs it uses, and for each use the file and header."""
    uses = {}
    why = {}
    for name in sorted(os.listdir(folder)):
        if not name.endswith((".h", ".cpp")):
            continue
        pair = pair_of(name)
        uses.setdefault(pair, set())
        with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for header in INCLUDE.findall(text):
            used = pair_of(header)
            if used == pair or not os.path.exists(os.path.join(folder, header)):
                continue
            uses[pair].add(used)
            why.setdefault((pair, used), "%s includes %s" % (name, header))
    return uses, why


def loops(uses):
    """The strongly connected groups of more than one pair (Tarjan)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(uses.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    sys.setrecursionlimit(10000)
    for v in sorted(uses):
        if v not in index:
            visit(v)
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    folder = os.path.join(root, FOLDER)
    uses, why = read_pairs(folder)
    if CORE not in uses:
        print("no %s/%s.h here" % (FOLDER, CORE))
        return 1
    groups = loops(uses)
    for group in groups:
        members = set(group)
        print("loop of includes among: " + ", ".join(group))
        if CORE in group:
            print("  (the core cursor, %s/%s.h and .cpp, includes a collaborator)" % (FOLDER, CORE))
        for a in group:
            for b in sorted(uses[a] & members):
                print("  " + why[(a, b)])
    if groups:
        return 1
    print("%d pairs in %s, no loop of includes" % (len(uses), FOLDER))
    return 0

if __name__ == "__main__":
    sys.exit(main())
