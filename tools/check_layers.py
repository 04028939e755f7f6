#!/usr/bin/env python3
"""Checks the #include lines under src/ against the folder table in tools/layers.md.

Prints every include from one folder to another that the table does not allow (and that is not on
the table's "not yet mended" list), every cycle between folders among the allowed includes, every
cycle the table itself would allow, and every "not yet mended" entry that no longer exists (the list
only shrinks). Exit status 1 when anything was printed, 0 otherwise.

usage: check_layers.py [--root DIR] [--table FILE]
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
TABLE_ROW = re.compile(r'^\|\s*`?([a-z_]+)`?\s*\|\s*(\d+)\s*\|([^|]*)\|')
NOT_YET = re.compile(r'^-\s*`(src/[^`]+)`\s+includes\s+`([^`]+)`')
NOT_YET_HEADING = re.compile(r'^#+\s*Not yet mended', re.IGNORECASE)
HEADING = re.compile(r'^#+\s')
SOURCE_SUFFIXES = ('.h', '.hpp', '.c', '.cc', '.cpp')


def read_table(path):
    """The folder rows {folder: (layer, {sideways folders})} and the not-yet set {(file, header)}."""
    layers, sideways, not_yet = {}, {}, set()
    in_not_yet = False
    with open(path, encoding='utf-8') as f:
        for line in f:
            if HEADING.match(line):
                in_not_yet = bool(NOT_YET_HEADING.match(line))
                continue
            if in_not_yet:
                m = NOT_YET.match(line)
                if m:
                    not_yet.add((m.group(1), m.group(2)))
                continue
            m = TABLE_ROW.match(line)
            if m:
                folder = m.group(1)
                layers[folder] = int(m.group(2))
                sideways[folder] = {w.strip(' `') for w in m.group(3).split(',') if w.strip(' `')}
    return layers, sideways, not_yet


def includes(root):
    """Every quoted include under src/: (file relative to root, line number, header, target folder)."""
    src = os.path.join(root, 'src')
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            with open(path, encoding='utf-8', errors='replace') as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    header = m.group(1)
                    # Quoted includes resolve beside the file first, then under src/ (the include root).
                    beside = os.path.normpath(os.path.join(dirpath, header))
                    target = beside if os.path.exists(beside) else os.path.normpath(os.path.join(src, header))
                    target_rel = os.path.relpath(target, src)
                    if target_rel.startswith('..'):
                        yield rel, number, header, None  # outside src/: not a folder of the service
                        continue
                    yield rel, number, header, target_rel.split(os.sep)[0]


def folder_of(rel):
    return rel.split(os.sep)[1]


def allowed(layers, sideways, source, target):
    if source == target:
        return True
    if source not in layers or target not in layers:
        return False
    return layers[target] < layers[source] or target in sideways[source]


def find_cycles(edges):
    """Elementary cycles of a small directed graph {node: {nodes}}, each once, smallest node first."""
    cycles = []
    nodes = sorted(edges)

    def walk(start, node, path, seen):
        for nxt in sorted(edges.get(node, ())):
            if nxt == start:
                cycles.append(path + [start])
            elif nxt > start and nxt not in seen:
                walk(start, nxt, path + [nxt], seen | {nxt})

    for start in nodes:
        walk(start, start, [start], {start})
    return cycles


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--root', default=os.path.dirname(here), help='project root (holds src/)')
    parser.add_argument('--table', help='the folder table (default: ROOT/tools/layers.md)')
    args = parser.parse_args()
    table = args.table or os.path.join(args.root, 'tools', 'layers.md')
    layers, sideways, not_yet = read_table(table)
    problems = []

    for folder, others in sorted(sideways.items()):
        for other in sorted(others):
            if other not in layers:
                problems.append(f'table: {folder} names an unknown folder {other}')
            elif layers[other] != layers[folder]:
                problems.append(f'table: {folder} lists {other} as sideways, but it is on layer {layers[other]}')
    table_edges = {f: {t for t in layers if t != f and allowed(layers, sideways, f, t)} for f in layers}
    for cycle in find_cycles({f: {t for t in table_edges[f] if layers[t] == layers[f]} for f in layers}):
        problems.append('table allows a cycle: ' + ' -> '.join(cycle))

    src = os.path.join(args.root, 'src')
    for folder in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, folder)) and folder not in layers:
            problems.append(f'src/{folder}: a folder the table does not name')

    seen_not_yet = set()
    actual = {}
    for rel, number, header, target in includes(args.root):
        source = folder_of(rel)
        if target is None:
            problems.append(f'{rel}:{number}: includes "{header}", which lies outside src/')
            continue
        if allowed(layers, sideways, source, target):
            if source != target:
                actual.setdefault(source, set()).add(target)
            continue
        if (rel, header) in not_yet:
            seen_not_yet.add((rel, header))
            continue
        problems.append(f'{rel}:{number}: includes "{header}": {source} may not include {target}')

    for cycle in find_cycles(actual):
        problems.append('cycle between folders: ' + ' -> '.join(cycle))
    for rel, header in sorted(not_yet - seen_not_yet):
        problems.append(f'not yet mended, but mended (or moved): {rel} includes {header}; '
                        f'take it off the list in {os.path.relpath(table, args.root)}')

    for p in problems:
        print(p)
    if problems:
        print(f'layers: {len(problems)} problem(s); the allowed folder edges are in '
              f'{os.path.relpath(table, args.root)}')
        return 1
    print(f'layers: every include follows {os.path.relpath(table, args.root)} '
          f'({len(not_yet)} not yet mended)')
    return 0


if __name__ == '__main__':
    sys.exit(main())
