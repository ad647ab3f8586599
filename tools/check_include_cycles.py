#!/usr/bin/env python3
"""Fails when the modules under a source directory include each other in a cycle.

    python3 tools/check_include_cycles.py [DIR ...]    # default: src/orvik/api

A module is a header with its source file (x.hpp and x.cpp). Module A depends
on module B when either file of A has a quoted include of B's header; includes
are read as paths from src/, as the build gives them. Only modules inside the
given directories count. On a cycle it prints one cycle of each knot of
modules in include order and exits with 1.
"""

import argparse
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def module_of(path):
    """'orvik/api/talu7_motor' for src/orvik/api/talu7_motor.cpp."""
    return path.relative_to(SRC).with_suffix("").as_posix()


def include_graph(dirs):
    files = [f for d in dirs for f in sorted(d.rglob("*")) if f.suffix in (".hpp", ".cpp", ".h")]
    modules = {module_of(f) for f in files}
    graph = {m: set() for m in modules}
    for f in files:
        this = module_of(f)
        for included in INCLUDE.findall(f.read_text(encoding="utf-8", errors="replace")):
            other = pathlib.PurePosixPath(included).with_suffix("").as_posix()
            if other != this and other in modules:
                graph[this].add(other)
    return graph


def cycles(graph):
    """Each strongly connected component of more than one module (Tarjan), as
    one cycle of it in include order and all its modules."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []

    def visit(start):
        # Iterative depth-first search: a deep chain must not hit the recursion limit.
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            node, edges = work[-1]
            advanced = False
            for nxt in edges:
                if nxt not in index:
                    index[nxt] = low[nxt] = len(index)
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph[nxt]))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append((cycle_through(graph, set(component)), sorted(component)))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def cycle_through(graph, component):
    """A closed include path inside the component, from its first module back to it."""
    first = min(component)
    # Breadth-first from the first module's successors back to it: a shortest cycle.
    parents = {}
    frontier = [first]
    while frontier:
        following = []
        for node in frontier:
            for nxt in sorted(graph[node] & component):
                if nxt in parents:
                    continue
                parents[nxt] = node
                if nxt == first:
                    chain = [node]
                    while chain[-1] != first:
                        chain.append(parents[chain[-1]])
                    return list(reversed(chain)) + [first]
                following.append(nxt)
        frontier = following
    return sorted(component)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dirs", nargs="*", default=["src/orvik/api"], help="directories to check")
    args = parser.parse_args()
    dirs = [(ROOT / d).resolve() for d in args.dirs]
    for d in dirs:
        if not d.is_dir() or SRC not in (d, *d.parents):
            print(f"{d} is not a directory under {SRC}", file=sys.stderr)
            return 2
    found = cycles(include_graph(dirs))
    for cycle, modules in found:
        line = "include cycle: " + " -> ".join(cycle)
        if len(modules) > len(cycle) - 1:
            line += " (modules tied in cycles: " + ", ".join(modules) + ")"
        print(line, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
