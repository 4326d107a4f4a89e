#!/usr/bin/env python3
"""Refuses an include that runs up a layer.

Reads every `#include "..."` of the product code (foundation/, groups/api/,
include/, src/ and tools/) and checks it against the layers:

  foundation/   includes only foundation/
  groups/api/   includes foundation/ and groups/api/
  include/      includes nothing of the project (the public C header)
  src/          includes foundation/, groups/api/, include/ and src/; a role
                folder of src/ includes only its own folder and those listed
                before it in the README's Layout
  tools/        includes include/ and tools/ only: the program reaches the
                library through the public C header and its function table

Product code never includes tests/, testing/, bench/ or fuzz/. Each refused
include is printed as `FILE:LINE: INCLUDE: RULE`; the exit status is 1 when
any is found, 0 otherwise.

Usage: checklayers.py [--root DIR] [--readme FILE]
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = ('.h', '.hpp', '.c', '.cpp', '.cc', '.inc')

# The top-level rooms, each with the rooms it may include.
TOP_ROOMS = {
    'foundation': {'foundation'},
    'groups/api': {'foundation', 'groups/api'},
    'include': set(),
    'src': {'foundation', 'groups/api', 'include', 'src'},
    'tools': {'include', 'tools'},
}


def top_room(path):
    for room in sorted(TOP_ROOMS, key=len, reverse=True):
        if path == room or path.startswith(room + '/'):
            return room
    return None


def src_roles(readme):
    """The role folders of src/, bottom-up, as the README's Layout lists
    them: every `src/NAME/` in backticks within the Layout section."""
    roles = []
    in_layout = False
    with open(readme, encoding='utf-8') as f:
        for line in f:
            if line.startswith('#'):
                in_layout = line.lstrip('#').strip().lower() == 'layout'
                continue
            if in_layout:
                for role in re.findall(r'`src/([a-z0-9_]+)/`', line):
                    if role not in roles:
                        roles.append(role)
    return roles


def src_role(path):
    parts = path.split('/')
    return parts[1] if len(parts) > 2 else None


def check(root, readme):
    roles = src_roles(readme)
    problems = []
    if not roles:
        problems.append('%s: no `src/ROLE/` folders listed under a Layout heading' % readme)
    rank = {role: i for i, role in enumerate(roles)}
    for top in TOP_ROOMS:
        base = os.path.join(root, top)
        for folder, dirs, files in os.walk(base):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                full = os.path.join(folder, name)
                path = os.path.relpath(full, root).replace(os.sep, '/')
                if top == 'src' and src_role(path) is None:
                    problems.append('%s: a source file directly in src/: '
                                    'it belongs in a role folder' % path)
                elif top == 'src' and src_role(path) not in rank:
                    problems.append('%s: src/%s/ is not listed in the README\'s Layout'
                                    % (path, src_role(path)))
                with open(full, encoding='utf-8', errors='replace') as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m:
                            rule = refusal(path, top, m.group(1), rank)
                            if rule:
                                problems.append('%s:%d: "%s": %s' % (path, number, m.group(1), rule))
    return problems


def refusal(path, top, target, rank):
    target_top = top_room(target)
    if target_top is None:
        return '%s/ includes only product code (foundation/, groups/api/, include/, src/, tools/)' % top
    if target_top not in TOP_ROOMS[top]:
        if top == 'tools':
            return 'tools/ reaches the library only through include/qvlink/'
        return '%s/ may not include %s/ (a layer above it)' % (top, target_top)
    if top == 'src' and target_top == 'src':
        mine, theirs = src_role(path), src_role(target)
        if theirs not in rank:
            return 'src/%s/ is not a role folder listed in the README\'s Layout' % theirs
        if mine in rank and rank[theirs] > rank[mine]:
            return 'src/%s/ may not include src/%s/ (listed above it in the Layout)' % (mine, theirs)
    return None


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description='Refuses an include that runs up a layer.')
    parser.add_argument('--root', default=here)
    parser.add_argument('--readme', default=None)
    args = parser.parse_args()
    readme = args.readme or os.path.join(args.root, 'README.md')
    problems = check(args.root, readme)
    for problem in problems:
        print(problem)
    if problems:
        print('%d include(s) refused' % len(problems))
        return 1
    print('layers: every include runs down or across')
    return 0


if __name__ == '__main__':
    sys.exit(main())
