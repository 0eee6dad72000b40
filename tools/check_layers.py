#!/usr/bin/env python3
"""Checks the layer graph of the source tree: every #include "folder/..." of a
library or tools folder names its own folder or one below it, no library
includes the developer folders (tools, tests, bench, fuzz), only platform/
includes the system's POSIX headers, and only the imaging sources library
links the metafile, font, XML, video and web libraries.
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
    # The developer programs (the catalogue writer's) sit on the catalogue,
    # beside the two programs, not on them.
    "tools": ["catalogue"],
}

# The one place that enters the sources beside the codecs at start-up, and
# the one that gathers the metafiles' facts records with the codecs'.
ALLOWED = {("imaging/codecs/register_formats.cpp", "imaging/sources/register_sources.h"),
           ("imaging/codecs/built_in_formats.cpp", "imaging/sources/metafile_facts.h")}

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


# The format numbers (ioTIFF ...) are declared once, in format_facts.h, and
# named again only by the format's facts record (*_facts.h), its codec (the
# files of the facts record's folder whose names start as the record's
# does), the registry, and the per-format methods: those of the I/O object
# (by number, and its content detection's fixed order), the thumbnail
# component's scaled JPEG load and the thumbnail helper's own readers.
FORMAT_NUMBER_HOMES = {"imaging/io/format_facts.h", "imaging/io/format_registry.h",
                       "imaging/io/format_registry.cpp"}
FORMAT_METHOD_FILES = {"imaging/io/image_io.cpp", "imaging/io/image_io_formats.cpp",
                       "imaging/io/content_detection.cpp", "catalogue/img_functions.cpp",
                       "search-engine/engine_readers.cpp"}
# A format that holds another: icons hand their PNG entries to PNG's reader.
FORMAT_NUMBER_BORROWED = {("imaging/codecs/ico_codec.cpp", "ioPNG")}
FORMAT_NUMBER = re.compile(r"\b(io(?:TIFF|GIF|JPEG|PCX|BMP|ICO|CUR|PNG|WMF|EMF|TGA|PXM|JP2|J2K|AVI|WBMP|PS|"
                           r"PDF|DCX|RAW))\b")
FACTS_RECORD = re.compile(r"\.FormatId\s*=\s*(io[A-Z0-9]+)")


def source_files(root):
    for folder in BELOW:
        top = os.path.join(root, folder)
        if not os.path.isdir(top):
            continue
        for name in sorted(os.listdir(top)):
            if name.endswith((".h", ".cpp", ".c")):
                path = os.path.join(top, name)
                yield f"{folder}/{name}", open(path, encoding="utf-8", errors="replace").read()


def format_number_problems(root):
    files = dict(source_files(root))
    # The facts record of each number, and the stem its codec's files share.
    codec_of = {}
    for rel, text in files.items():
        if rel.endswith("_facts.h"):
            stem = rel[:-len("_facts.h")]
            for number in FACTS_RECORD.findall(text):
                codec_of[number] = stem
    problems = []
    for rel, text in files.items():
        if rel in FORMAT_NUMBER_HOMES or rel in FORMAT_METHOD_FILES:
            continue
        for number, line in sorted({(m.group(1), text.count("\n", 0, m.start()) + 1)
                                    for m in FORMAT_NUMBER.finditer(text)}):
            stem = codec_of.get(number)
            if stem and (rel.startswith(stem + "_") or rel.startswith(stem + ".")):
                continue
            if (rel, number) in FORMAT_NUMBER_BORROWED:
                continue
            problems.append(f"{rel}:{line}: names {number}, a format number its facts record, codec, "
                            "the registry or a per-format method should name alone")
    return problems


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
                    target = folder_of(m.group(1))
                    if m.group(1).startswith(DEVELOPER_FOLDERS) and target not in allowed:
                        problems.append(f"{rel}:{number}: includes {m.group(1)}, a developer file")
                        continue
                    if target is None or target in allowed or (rel, m.group(1)) in ALLOWED:
                        continue
                    problems.append(f"{rel}:{number}: includes {m.group(1)} ({target} is not below {folder})")
        cmake = os.path.join(top, "CMakeLists.txt")
        if folder != "imaging/sources" and os.path.exists(cmake):
            text = open(cmake, encoding="utf-8").read()
            for lib in SOURCE_ONLY_LINKS:
                if lib in text:
                    problems.append(f"{folder}/CMakeLists.txt: links {lib}, which only imaging/sources may")
    problems.extend(format_number_problems(root))
    for p in problems:
        print(p)
    print(f"layer check: {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
