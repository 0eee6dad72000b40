#!/usr/bin/python3
"""Writes search-engine/request_functions.txt: the functions of lumorafind
that the request kinds of search_latency.py run, on a generated catalogue of
1000 files, by their link names, those that more kinds run first.

  request_functions.py BUILD_DIR

lumorafind's link puts these functions side by side at the front of its code
(search-engine/CMakeLists.txt), so that a request touches few pages of code.
The list only orders code: a stale one costs page faults, never an answer.
Run it under valgrind's callgrind; rebuild after it.

A function of a system archive that is not compiled into a section of its own
(all of the C library's) is named by its archive member instead, as
"libc.a:malloc.o", at the place of its first function: the link moves the
member's code. A member of one of the C library's processor-specific string
functions brings its siblings along: the processor the program runs on picks
one of them, which need not be the one valgrind's picked.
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
# The sections of the C library's processor-specific string functions.
CPU_SECTION = re.compile(r"^\.text\.(sse2|ssse3|sse4[._0-9]*|avx|avx2|evex|evex512|avx512)(\.rtm)?$")
# A member of one of them named for its instructions ("strstr-sse2-unaligned.o").
CPU_MEMBER = re.compile(r"-(sse2|ssse3|sse4|avx|evex)")
# What the C library runs at every start but not under valgrind, which gives
# the program no vDSO: the look-up of the vDSO's functions.
UNSEEN_AT_START = ["_dl_new_object", "_dl_add_to_namespace_list", "_dl_setup_hash", "_dl_lookup_symbol_x",
                   "_dl_vdso_vsym"]


def archive_members():
    """Function name -> (archive, member, section) for the system archives
    the program is linked from, and the members of each archive."""
    archives = [subprocess.run([tool, "-print-file-name=" + name], capture_output=True, text=True,
                               check=True).stdout.strip()
                for tool, name in (("gcc", "libc.a"), ("gcc", "libm.a"), ("g++", "libstdc++.a"), ("gcc", "libgcc.a"),
                                   ("gcc", "libgcc_eh.a"))]
    # An archive the C library ships as a link script (libm.a) stands for those it names.
    real = []
    for path in archives:
        if os.path.isabs(path):
            with open(path, "rb") as f:
                head = f.read(4096)
            script = re.search(rb"GROUP\s*\(([^)]*)\)", head) if head.startswith(b"/*") else None
            real += [p.decode() for p in script.group(1).split() if p.endswith(b".a")] if script else [path]
    where, members = collections.defaultdict(list), collections.defaultdict(set)
    for path in real:
        archive = os.path.basename(path)
        member = None
        table = subprocess.run(["objdump", "-t", path], capture_output=True, text=True).stdout
        for line in table.splitlines():
            m = re.match(r"^(\S+\.o):\s+file format", line)
            if m:
                member = m.group(1)
                members[archive].add(member)
                continue
            # value, seven flag characters (an indirect function has "i" fifth,
            # a function "F" last), section, size, visibility, name
            m = re.match(r"^[0-9a-f]+ (.{7}) (\S+)\t[0-9a-f]+ (?:\.\w+ )?(\S+)$", line)
            if member and m and (m.group(1)[6] == "F" or m.group(1)[4] == "i") and m.group(2).startswith(".text"):
                where[m.group(3)].append((archive, member, m.group(2)))
    return where, members


def with_members(names):
    """names with each system function that has no section of its own
    replaced by its archive member, once, at its first place."""
    where, members = archive_members()
    out, seen = [], set()
    for name in names:
        found = where.get(name, [])
        plain = [f for f in found if f[2] == ".text" or CPU_SECTION.match(f[2])]
        if not plain or any(f[2] == ".text." + name for f in found):
            out.append(name)
            continue
        archive, member, section = plain[0]
        group = [member]
        if (CPU_SECTION.match(section) or CPU_MEMBER.search(member)) and "-" in member:
            family = member.split("-", 1)[0] + "-"
            group += sorted(m for m in members[archive] if m.startswith(family) and m != member)
        for m in group:
            line = "%s:%s" % (archive, m)
            if line not in seen:
                seen.add(line)
                out.append(line)
    return out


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
        # The forms' functions first, the text-search form's before the
        # keyword form's: their pages are the smallest, where a page fault
        # weighs most. Then those more kinds run; those the same kinds run
        # side by side.
        forms = [i for i, r in enumerate(requests) if r[0] in ("text-search form", "empty keyword form")]
        for name in UNSEEN_AT_START:
            kinds_running[name].update(range(len(requests)))
        names = with_members(sorted(kinds_running, key=lambda f: (
            [i not in kinds_running[f] for i in reversed(forms)], -len(kinds_running[f]), sorted(kinds_running[f]), f)))
        with open(out_path, "w") as out:
            out.write("\n".join(names) + "\n")
        print("%d functions and archive members written to %s" % (len(names), out_path))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
