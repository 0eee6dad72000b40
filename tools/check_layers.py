#!/usr/bin/env python3
"""Checks the layer graph of the source tree: every #include "folder/..." of a
library folder names its own folder or one below it, no library includes the
developer folders (tools, tests, bench, fuzz), only platform/ includes the
system's POSIX headers, and only the imaging sources library links the
metafile, font, XML, video and web libraries.
Usage: check_layers.py <source root>. Exit 1 and a list of offending lines
when a rule is broken."""
import os
import re
import sys

# Each folder with the folders directly below it; what lies below those is
# reachable too.
BELOW = {
    "base": [],
    "platform/os": ["base"],
    "platform/settings": ["platform/os"],
    "platform/ui": ["base"],
    "platform/web": ["platform/settings"],
    "engine/services": ["platform/os"],
    "engine/files": ["engine/services"],
    "engine/expressions": ["engine/services"],
    "engine/tables": ["engine/files", "engine/expressions"],
    "engine/cursor": ["engine/tables"],
    "engine/sql": ["engine/cursor"],
    "engine/components": ["engine/sql"],
    "imaging/container": ["platform/os"],
    "imaging/processing": ["imaging/container"],
    "imaging/io": ["imaging/processing"],
    "imaging/sources": ["imaging/io"],
    "imaging/codecs": ["imaging/io"],
    "catalogue": ["engine/components", "imaging/codecs", "imaging/sources", "platform/settings",
                  "platform/ui", "platform/web"],
    "search-engine": ["catalogue"],
    "config-tool": ["catalogue"],
}

# The one place that enters the sources beside the codecs at start-up.
ALLOWED = {("imaging/codecs/register_formats.cpp", "imaging/sources/register_sources.h")}

# Folders of developer programs and fixtures that no library may include.
DEVELOPER_FOLDERS = ("tools/", "tests/", "bench/", "fuzz/")

# The system's POSIX headers: every call behind them lives in platform/.
POSIX_HEADER = re.compile(
    r'^\s*#\s*include\s*<(unistd|fcntl|dirent|pthread|dlfcn|poll|signal|termios|netdb|pwd|grp|spawn|'
    r'semaphore|syslog|utime|glob|fnmatch|sched|wordexp|libgen|ftw|strings|aio|mqueue|sys/[\w/]+|'
    r'netinet/\w+|arpa/\w+)\.h>')

# Libraries that only the imaging sources may link.
SOURCE_ONLY_LINKS = ["CURL::", "LUMORA_WMF", "FREETYPE2", "EXPAT", "FFMPEG"]


def reachable(folder):
    seen, todo = set(), [folder]
    while todo:
        f = todo.pop()
        if f in seen:
            continue
        seen.add(f)
        todo.extend(BELOW.get(f, []))
    return seen


def folder_of(path):
    best = None
    for f in BELOW:
        if path == f or path.startswith(f + "/"):
            if best is None or len(f) > len(best):
                best = f
    return best


def main():
    root = sys.argv[1]
    include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
    problems = []
    for folder in BELOW:
        top = os.path.join(root, folder)
        if not os.path.isdir(top):
            continue
        allowed = reachable(folder)
        for name in sorted(os.listdir(top)):
            if not name.endswith((".h", ".cpp", ".c")):
                continue
            rel = f"{folder}/{name}"
            with open(os.path.join(top, name), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    posix = POSIX_HEADER.match(line)
                    if posix and not folder.startswith("platform/"):
                        problems.append(f"{rel}:{number}: includes <{posix.group(1)}.h>, a POSIX header "
                                        "(POSIX calls live in platform/)")
                    m = include.match(line)
                    if not m:
                        continue
                    if m.group(1).startswith(DEVELOPER_FOLDERS):
                        problems.append(f"{rel}:{number}: includes {m.group(1)}, a developer file")
                        continue
                    target = folder_of(m.group(1))
                    if target is None or target in allowed or (rel, m.group(1)) in ALLOWED:
                        continue
                    problems.append(f"{rel}:{number}: includes {m.group(1)} ({target} is not below {folder})")
        cmake = os.path.join(top, "CMakeLists.txt")
        if folder != "imaging/sources" and os.path.exists(cmake):
            text = open(cmake, encoding="utf-8").read()
            for lib in SOURCE_ONLY_LINKS:
                if lib in text:
                    problems.append(f"{folder}/CMakeLists.txt: links {lib}, which only imaging/sources may")
    for p in problems:
        print(p)
    print(f"layer check: {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
