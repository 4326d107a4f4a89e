#!/usr/bin/env python3
"""The README's example application: the first ```c block after the
heading "## Using the library".

Usage: readmeblock.py README OUTPUT
Writes the block's lines (without the fences) to OUTPUT, leaving OUTPUT
untouched when it already holds them, so that the build recompiles the
example only when the README's block changed. Exits 1, saying why, when
the heading or a closed block after it is missing.
"""

import sys

HEADING = '## Using the library'


def extract(readme_path):
    with open(readme_path, encoding='utf-8') as f:
        lines = f.read().split('\n')
    try:
        start = lines.index(HEADING)
    except ValueError:
        raise SystemExit('%s: no heading "%s"' % (readme_path, HEADING))
    block = None
    for line in lines[start + 1:]:
        if block is None:
            if line.startswith('## '):
                break
            if line == '```c':
                block = []
        elif line == '```':
            return ''.join(text + '\n' for text in block)
        else:
            block.append(line)
    raise SystemExit('%s: no closed ```c block after "%s"' % (readme_path, HEADING))


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    text = extract(sys.argv[1])
    try:
        with open(sys.argv[2], encoding='utf-8') as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(sys.argv[2], 'w', encoding='utf-8') as f:
        f.write(text)


if __name__ == '__main__':
    main()
