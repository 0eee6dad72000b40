#!/usr/bin/python3
"""Counts the members one class declares in a C++ header: member functions
(constructors, destructor, deleted and operator ones included) and data
members (static ones included). Nested types are not counted, nor their
members; access labels, friend and using lines and comments are skipped.

  count_members.py HEADER CLASS [-v]     (-v lists each declaration)
"""
import re, sys

src = open(sys.argv[1]).read()
cls = sys.argv[2]
verbose = "-v" in sys.argv
src = re.sub(r"//[^\n]*", "", src)
src = re.sub(r"/\*.*?\*/", "", src, flags=re.S)
m = re.search(r"\b(class|struct)\s+%s\b[^;{]*\{" % re.escape(cls), src)
i = m.end()
depth, start, decls = 1, i, []
buf = ""
while depth > 0:
    c = src[i]
    if c == "{":
        # a nested type body or a function body / brace initializer
        j, d = i + 1, 1
        while d:
            d += {"{": 1, "}": -1}.get(src[j], 0)
            j += 1
        head = buf.strip()
        buf += "{...}"
        i = j
        # function body or nested type: the declaration ends here unless a ';' follows
        if re.match(r"^(class|struct|union|enum)\b", head) or re.search(r"\)\s*(const)?\s*(noexcept)?\s*(override)?\s*(final)?\s*(:.*)?$", head, re.S):
            rest = src[i:].lstrip()
            if re.match(r"^(class|struct|union|enum)\b", head):
                # nested type: skip up to its ';'
                k = src.index(";", i)
                decls.append(("type", head.split("{")[0].strip()))
                i = k + 1
            else:
                decls.append(("func", head))
                if rest.startswith(";"):
                    i = src.index(";", i) + 1
            buf = ""
        continue
    if c == "}":
        depth -= 1
        i += 1
        continue
    if c == ";":
        d = buf.strip()
        buf = ""
        i += 1
        if not d or d.startswith("friend") or d.startswith("using") or d.startswith("typedef"):
            continue
        d = re.sub(r"^(public|private|protected)\s*:\s*", "", d)
        # a function has a parameter list before any initializer
        top = re.split(r"(?<!operator)=|\{", d, 1)[0]
        kind = "func" if "(" in top and not re.match(r"^static\s+constexpr", d) else "data"
        decls.append((kind, d))
        continue
    buf += c
    i += 1
    if re.search(r"(public|private|protected)\s*:\s*$", buf):
        buf = ""
funcs = [d for k, d in decls if k == "func"]
data = [d for k, d in decls if k == "data"]
if verbose:
    for k, d in decls:
        print(k, " ".join(d.split())[:110])
print("%s: %d member functions, %d data members, %d in all (%d nested types not counted)"
      % (cls, len(funcs), len(data), len(funcs) + len(data), sum(1 for k, _ in decls if k == "type")))
