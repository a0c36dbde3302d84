#!/usr/bin/env python3
"""Fails when the module folders include each other in a cycle, or when a
module's CMake links differ from the folders it includes.

Each folder with sources is a module; a quoted #include "folder/..." of a
source in another folder is an edge. The program's composition (app/: main,
the start-up list and the hooks it wires) sits above every module: it may
include any of them and none may include it. A module's
tw_module(... LINKS ...) in its CMakeLists.txt names exactly the modules it
includes, so that it links what it uses and nothing above it. Prints the
layers from the bottom when the graph is clean, every cycle otherwise.
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
# The module folders, bottom to top.
MODULES = ["daemon", "resolve", "link", "registers", "slots", "alertmail", "lighting", "csvlog/opegraph",
           "csvlog/statelog", "accounting", "registry", "telegram", "publish", "app"]
TOP = "app"
# Subsystems at the top beside the composition: fed through hooks that app/
# wires, so no module but app/ includes them.
FED_BY_HOOKS = ["publish"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
TW_MODULE = re.compile(r'tw_module\(\s*(\w+)([^)]*)\)', re.S)


def module_of(path):
    best = None
    for m in MODULES:
        if path == m or path.startswith(m + "/"):
            if best is None or len(m) > len(best):
                best = m
    return best


def graph():
    edges = {m: set() for m in MODULES if os.path.isdir(os.path.join(ROOT, m))}
    for m in edges:
        folder = os.path.join(ROOT, m)
        for name in sorted(os.listdir(folder)):
            rel = m + "/" + name
            if not name.endswith((".cpp", ".h")):
                continue
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                for inc in INCLUDE.findall(f.read()):
                    target = module_of(inc)
                    if target and target != m:
                        edges[m].add((target, rel))
    return edges


def cmake_links(modules):
    """Target name and LINKS of each module's tw_module() call."""
    found = {}
    for m in modules:
        path = os.path.join(ROOT, m, "CMakeLists.txt")
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8") as f:
            call = TW_MODULE.search(f.read())
        if not call:
            continue
        words = call.group(2).split()
        links = words[words.index("LINKS") + 1:] if "LINKS" in words else []
        for stop in ("EXCLUDE",):
            if stop in links:
                links = links[:links.index(stop)]
        found[m] = (call.group(1), set(links))
    return found


def cycles(deps):
    """The strongly connected components with more than one module (Tarjan)."""
    index, low, stack, on, out = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(deps[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = set()
            while True:
                w = stack.pop()
                on.discard(w)
                comp.add(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(comp)

    for v in sorted(deps):
        if v not in index:
            visit(v)
    return out


def main():
    edges = graph()
    deps = {m: {t for t, _ in e} for m, e in edges.items()}
    failed = False
    for comp in cycles(deps):
        failed = True
        print("module folders include each other in a cycle:")
        for m in sorted(comp):
            for target, source in sorted(edges[m]):
                if target in comp:
                    print(f"  {m} -> {target}  ({source})")
    for m in sorted(edges):
        for target, source in sorted(edges[m]):
            if target == TOP and m != TOP:
                failed = True
                print(f"{source} includes {TOP}/, the program's composition above every module")
            if target in FED_BY_HOOKS and m != TOP:
                failed = True
                print(f"{source} includes {target}/, which only {TOP}/ may include (it is fed through hooks)")
    links = cmake_links(deps)
    target_of = {m: t for m, (t, _) in links.items()}
    for m, (target, linked) in sorted(links.items()):
        wanted = {target_of[d] for d in deps[m] if d in target_of}
        if wanted != linked:
            failed = True
            print(f"{m}/CMakeLists.txt: {target} links {' '.join(sorted(linked)) or 'nothing'}, "
                  f"its sources include {' '.join(sorted(wanted)) or 'nothing'}")
    if failed:
        return 1
    placed, layers = set(), []
    while len(placed) < len(deps):
        layer = sorted(m for m in deps if m not in placed and deps[m] <= placed)
        layers.append(layer)
        placed.update(layer)
    for i, layer in enumerate(layers):
        print(f"layer {i}: {' '.join(layer)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
