#!/usr/bin/env python3
"""Writes the calls of the null-argument sweep from the public C header.

Reads include/qvlink/qvlink.h, lists every exported function (every
declaration of a qvlink_ function inside the header's extern "C" block)
with its parameters, and writes a C++ source holding one call per
exported function, with every pointer null and every other argument zero,
and two lists over those calls: one entry per function that takes at
least one pointer (a data pointer or a callback), with its name, its
address, the names of its pointer parameters, the kind of its result and
its call; and every exported function with the same. The sweep
(nullsweep_test.cpp) makes each call of the first list in a child process
of its own; the function table's test (functiontable_test.cpp) calls the
functions its entries name from the second.

The header is read as text, independently of the library's sources, so
that a function added to the header joins the sweep without anyone
listing it.

Usage: writenullsweep.py HEADER OUTPUT
"""

import re
import sys

# The result kinds the sweep tells apart (see nullsweep.h).
RESULT_KINDS = {
    'void': 'e_VOID',
    'int': 'e_INT',
    'size_t': 'e_NUMBER',
    'int64_t': 'e_NUMBER',
    'float': 'e_NUMBER',
}


def strip_comments(text):
    text = re.sub(r'/\*.*?\*/', ' ', text, flags=re.S)
    return re.sub(r'//[^\n]*', ' ', text)


def extern_c_block(text):
    start = text.index('extern "C" {')
    end = text.rindex('#ifdef __cplusplus')
    body = text[start + len('extern "C" {'):end]
    # Preprocessor lines (the #endif after the opening brace, macros).
    return '\n'.join(line for line in body.splitlines() if not line.lstrip().startswith('#'))


def callback_types(text):
    return set(re.findall(r'typedef\s+[^;]*?\(\s*\*\s*(\w+)\s*\)', text))


def parse_parameter(text, callbacks):
    """(name, is_pointer) of one parameter declaration."""
    text = ' '.join(text.split())
    match = re.match(r'^(.*?)(\w+)$', text)
    if not match:
        raise ValueError('cannot read parameter: ' + text)
    type_text, name = match.group(1).strip(), match.group(2)
    words = re.findall(r'\w+', type_text)
    is_pointer = '*' in type_text or any(word in callbacks for word in words)
    return name, is_pointer


def functions(header_text):
    callbacks = callback_types(header_text)
    block = extern_c_block(strip_comments(header_text))
    found = []
    for statement in block.split(';'):
        statement = ' '.join(statement.split())
        if not statement or statement.startswith(('typedef', 'struct', 'union', 'extern')):
            continue
        match = re.match(r'^(.*?)\b(qvlink_\w+)\s*\((.*)\)$', statement)
        if not match:
            continue
        result, name, parameters = match.group(1).strip(), match.group(2), match.group(3).strip()
        if '(' in parameters:
            raise ValueError(name + ': a parameter declared in place is not read here')
        params = []
        if parameters and parameters != 'void':
            params = [parse_parameter(p, callbacks) for p in parameters.split(',')]
        found.append((name, result, params))
    return found


def result_kind(result):
    if '*' in result:
        return 'e_POINTER'
    words = [w for w in result.split() if w != 'const']
    plain = ' '.join(words)
    if plain in RESULT_KINDS:
        return RESULT_KINDS[plain]
    if plain.startswith('qvlink_'):
        return 'e_RECORD'
    raise ValueError('unknown result type: ' + result)


def call_expression(name, params):
    arguments = ', '.join('nullptr' if is_pointer else '{}' for _, is_pointer in params)
    return '{}({})'.format(name, arguments)


def call_function(name):
    """The name of the generated function that makes `name`'s call."""
    return 'call_' + name


def entry_line(name, result, params):
    """One entry of a list: name, address, pointer parameters, result kind
    and call."""
    pointers = ','.join(pname for pname, is_pointer in params if is_pointer)
    return ('    {"%s", reinterpret_cast<SweepFunction>(&%s), "%s", ResultKind::%s, &%s},\n'
            % (name, name, pointers, result_kind(result), call_function(name)))


def source_text(entries, exported):
    parts = []
    out = type('Out', (), {'write': lambda self, t: parts.append(t)})()
    out.write('// Written by tests/src/capi/writenullsweep.py from include/qvlink/qvlink.h;\n')
    out.write('// do not edit.\n\n')
    out.write('#include "tests/src/capi/nullsweep.h"\n\n')
    out.write('namespace qvlink::nullSweepTest {\n\n')
    out.write('namespace {\n\n')
    out.write('// One call per exported function: every pointer null, every other argument zero.\n')
    for name, result, params in exported:
        call = call_expression(name, params)
        if result_kind(result) == 'e_VOID':
            body = '%s;\n    return SweepResult{};' % call
        else:
            body = 'return sweepResult(%s);' % call
        out.write('SweepResult %s()\n{\n    %s\n}\n\n' % (call_function(name), body))
    out.write('}  // namespace\n\n')
    out.write('const SweepEntry k_SWEEP_ENTRIES[] = {\n')
    for entry in entries:
        out.write(entry_line(*entry))
    out.write('};\n\n')
    out.write('const std::size_t k_SWEEP_ENTRY_COUNT = sizeof k_SWEEP_ENTRIES / sizeof k_SWEEP_ENTRIES[0];\n\n')
    out.write('// Every exported function, swept or not: the names the texts may give and the\n'
              '// functions the entries of the function table name.\n')
    out.write('const ExportedFunction k_EXPORTED_FUNCTIONS[] = {\n')
    for entry in exported:
        out.write(entry_line(*entry))
    out.write('};\n\n')
    out.write('const std::size_t k_EXPORTED_FUNCTION_COUNT =\n'
              '    sizeof k_EXPORTED_FUNCTIONS / sizeof k_EXPORTED_FUNCTIONS[0];\n\n')
    out.write('}  // namespace qvlink::nullSweepTest\n')
    return ''.join(parts)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1]) as f:
        header = f.read()
    exported = functions(header)
    if len(exported) < 100:
        sys.stderr.write('only %d functions read from %s\n' % (len(exported), argv[1]))
        return 1
    swept = [entry for entry in exported if any(is_pointer for _, is_pointer in entry[2])]
    text = source_text(swept, exported)
    with open(argv[2], 'w') as f:
        f.write(text)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
