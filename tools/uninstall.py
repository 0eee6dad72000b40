#!/usr/bin/python3
"""Removes what `make install` put down: every file of the install manifest
that CMake wrote (templates included), then each folder those files were in,
and its parents, when they are left empty.

    uninstall.py MANIFEST PREFIX [DESTDIR]

The manifest names the files without DESTDIR; each must lie under PREFIX
(the manifest of another install is refused, and nothing is removed). With a DESTDIR the empty folders
go up to DESTDIR itself, which stays; without one the prefix and its bin,
lib and share folders stay even when empty, since other packages use them.
"""
import os
import sys


def main(argv):
    if len(argv) not in (3, 4) or argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(argv) == 2 and argv[1] in ("-h", "--help") else 2
    manifest, prefix = argv[1], argv[2]
    destdir = argv[3] if len(argv) == 4 else ""
    if not os.path.isfile(manifest):
        print("uninstall: no install manifest %s: nothing was installed from this tree" % manifest,
              file=sys.stderr)
        return 1
    prefix = os.path.normpath(os.path.abspath(prefix))
    with open(manifest, encoding="utf-8", errors="surrogateescape") as f:
        listed = [os.path.normpath(line.rstrip("\n")) for line in f if line.strip()]
    strays = [p for p in listed if not os.path.isabs(p) or os.path.commonpath([prefix, p]) != prefix]
    if strays:
        print("uninstall: the manifest lists files outside %s (%s ...): it is another install's; "
              "give the PREFIX of that install" % (prefix, strays[0]), file=sys.stderr)
        return 1
    root = os.path.normpath(os.path.abspath(destdir) + prefix) if destdir else prefix
    files = [os.path.normpath(os.path.abspath(destdir) + p) if destdir else p for p in listed]
    if destdir:
        stop = os.path.normpath(os.path.abspath(destdir))
        keep = {stop}
    else:
        stop = root
        keep = {root} | {os.path.join(root, d) for d in ("bin", "lib", "share")}
    folders = set()
    removed = 0
    for path in files:
        if os.path.lexists(path):
            os.remove(path)
            removed += 1
        folders.add(os.path.dirname(path))
    # Deepest first, so a folder is empty once its subfolders are gone.
    pending = sorted(folders, key=lambda p: p.count(os.sep), reverse=True)
    seen = set()
    while pending:
        folder = pending.pop(0)
        if folder in seen or folder in keep or os.path.commonpath([stop, folder]) != stop or folder == stop:
            continue
        seen.add(folder)
        try:
            os.rmdir(folder)
        except OSError:
            continue  # not empty (or not there): it stays, and so do its parents
        parent = os.path.dirname(folder)
        pending.append(parent)
        pending.sort(key=lambda p: p.count(os.sep), reverse=True)
    print("uninstall: %d files removed from %s" % (removed, root))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
