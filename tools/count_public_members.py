#!/usr/bin/python3
"""Counts what one class of a header offers, as clang's AST sees it: the
member functions (constructors, destructor, operators, deleted ones and
member templates included), data members (static ones included) and member
types (nested classes, enums, aliases) by their access, and the friend
declarations. Compiler-made members are not counted.

  count_public_members.py HEADER CLASS [--rev REV] [-v]

HEADER is a path inside the repository (e.g. engine/cursor/data_cursor.h).
With --rev the header and everything it includes are taken from that git
revision, so an old form of the class is counted the same way. -v lists the
public members.
"""
import argparse, json, os, subprocess, sys, tempfile

FUNCTION_KINDS = {"CXXMethodDecl", "CXXConstructorDecl", "CXXDestructorDecl", "CXXConversionDecl",
                  "FunctionTemplateDecl"}
DATA_KINDS = {"FieldDecl", "VarDecl"}
TYPE_KINDS = {"CXXRecordDecl", "EnumDecl", "TypeAliasDecl", "TypedefDecl", "ClassTemplateDecl"}


def json_objects(text):
    # -ast-dump-filter prints one JSON document per matching declaration.
    decoder, i = json.JSONDecoder(), 0
    while True:
        while i < len(text) and text[i] not in "{":
            i += 1
        if i >= len(text):
            return
        obj, i = decoder.raw_decode(text, i)
        yield obj


def find_class(root, name):
    for doc in json_objects(root):
        if doc.get("kind") == "CXXRecordDecl" and doc.get("name") == name and doc.get("completeDefinition"):
            return doc
    return None


def count(source_root, header, name):
    with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as tu:
        tu.write('#include "%s"\n' % header)
    try:
        out = subprocess.run(["clang++", "-std=c++20", "-I", source_root, "-fsyntax-only", "-Xclang",
                              "-ast-dump=json", "-Xclang", "-ast-dump-filter=" + name, tu.name],
                             capture_output=True, text=True)
    finally:
        os.unlink(tu.name)
    cls = find_class(out.stdout, name)
    if cls is None:
        sys.exit("class %s not found (clang: %s)" % (name, out.stderr.strip()[:400]))
    access = "private" if cls.get("tagUsed") == "class" else "public"
    members = {"public": [], "protected": [], "private": []}
    friends = []
    for d in cls.get("inner", []):
        kind = d.get("kind")
        if kind == "AccessSpecDecl":
            access = d["access"]
            continue
        if d.get("isImplicit"):
            continue
        if kind == "FriendDecl":
            friends.append(d.get("type", {}).get("qualType") or d.get("inner", [{}])[0].get("name", "?"))
            continue
        if kind in FUNCTION_KINDS:
            members[d.get("access", access)].append(("func", d.get("name", "?")))
        elif kind in DATA_KINDS:
            members[d.get("access", access)].append(("data", d.get("name", "?")))
        elif kind in TYPE_KINDS:
            members[d.get("access", access)].append(("type", d.get("name", "?")))
    return members, friends


def main():
    p = argparse.ArgumentParser()
    p.add_argument("header")
    p.add_argument("cls")
    p.add_argument("--rev")
    p.add_argument("-v", action="store_true")
    a = p.parse_args()
    repo = subprocess.run(["git", "rev-parse", "--show-toplevel"], capture_output=True, text=True,
                          check=True).stdout.strip()
    if a.rev:
        with tempfile.TemporaryDirectory() as tree:
            archive = subprocess.run(["git", "archive", a.rev], cwd=repo, capture_output=True, check=True).stdout
            subprocess.run(["tar", "-x", "-C", tree], input=archive, check=True)
            members, friends = count(tree, a.header, a.cls)
    else:
        members, friends = count(repo, a.header, a.cls)
    pub = members["public"]
    if a.v:
        for kind, n in pub:
            print(kind, n)
    funcs, data, types = (sum(1 for k, _ in pub if k == kind) for kind in ("func", "data", "type"))
    print("%s public: %d member functions, %d data members, %d types, %d in all; %d friends (%s); "
          "protected %d, private %d" % (a.cls, funcs, data, types, len(pub), len(friends), ", ".join(friends),
                                        len(members["protected"]), len(members["private"])))


if __name__ == "__main__":
    main()
