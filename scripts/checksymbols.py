#!/usr/bin/env python3
"""Refuses a C++ symbol of the project outside the qvlink namespace.

Lists the symbols a binary defines (`nm --defined-only`) and accepts:
- C++ names nested in `qvlink::` (functions, data, their vtables, type
  information, guard variables, thunks, local statics of such functions);
- the toolchain's own: `std::`, `__gnu_cxx::`, reserved names (`__` or `_`
  and a capital), names that begin with a dot, which no C or C++ identifier
  does (the assembler's local labels, `.L`, which 32-bit
  position-independent objects keep, and the labels of clang's
  AddressSanitizer run-time) and other names with a dot in them (the
  compiler's own, such as the sanitizers' module constructors), clang's
  local exception tables (`GCC_except_table`), the C and C++ run-time's
  start-up and tear-down symbols,
  and the inline functions of the system libraries' headers (OpenSSL) and
  of the compiler's intrinsics headers (`_mm_`);
- the C interface's own names: `qvlink_` functions and `g_qvlink` data.

Anything else, a C++ name at global scope, in an anonymous namespace at
global scope or in another namespace, or an unmangled name of the project,
is printed with its demangled form, and the exit status is 1.

Usage: checksymbols.py [--nm NM] BINARY...
"""

import re
import subprocess
import sys

# Unmangled names that the run-time, the linker and the system libraries'
# inline functions define.
# (clang's AddressSanitizer adds its constant initialisers, `constinit`.)
TOOLCHAIN_NAMES = {
    'main', 'atexit', 'pthread_atfork', 'data_start', 'frame_dummy', 'register_tm_clones',
    'deregister_tm_clones', 'constinit',
}
# The static inline functions of the system libraries' C headers (OpenSSL)
# and of the compiler's intrinsics headers (SSE2's `_mm_`, kept out of line
# in an unoptimised build): GCC leaves their names unmangled, clang mangles
# them as local names.
SYSTEM_INLINE_PREFIXES = ('ERR_', 'ossl_', 'OPENSSL_', 'sk_', 'lh_', '_mm_')
TOOLCHAIN_PREFIXES = ('_', '.', 'DW.ref.__', 'GCC_except_table') + SYSTEM_INLINE_PREFIXES
C_INTERFACE_PREFIXES = ('qvlink_', 'g_qvlink')

SPECIAL = re.compile(r'^(?:T[VISTHWF]|GV|GR|Thn?\d+_|Tvn?\d+_n?\d+_|TC)')


def strip_cv(s):
    return re.sub(r'^[rVK]*[RO]?', '', s)


def is_reserved(s):
    """An unqualified <source-name> (length and identifier) that is reserved."""
    name = source_name(s)
    if name is None or name.startswith('_GLOBAL__N'):
        # An anonymous namespace is no reserved name: what lies in it at
        # global scope is outside qvlink:: all the same.
        return False
    return name.startswith('__') or re.match(r'_[A-Z]', name) is not None


def source_name(s):
    m = re.match(r'(\d+)', s)
    return s[len(m.group(1)):len(m.group(1)) + int(m.group(1))] if m else None


def owner(encoding, local=False):
    """'qvlink', 'toolchain' or None for the entity a mangled encoding names."""
    s = encoding
    if s.startswith('TC'):
        s = s[2:]
    else:
        special = SPECIAL.match(s)
        s = SPECIAL.sub('', s, count=1)
        if special and special.group(0) in ('TI', 'TS') and s[:1] in 'FPRAMK':
            # The type information of a compound type (a function or pointer
            # type): it names no entity of its own.
            return 'toolchain'
    if s.startswith('Z'):
        # A local entity: the function it lies in decides.
        return owner(s[1:], local=True)
    if s.startswith('L'):
        s = s[1:]
        if (source_name(s) or '').startswith(SYSTEM_INLINE_PREFIXES):
            return 'toolchain'
    if s.startswith('N'):
        s = strip_cv(s[1:])
    if local and (source_name(s) or '').startswith('qvlink_'):
        # A local entity of a function of the C interface.
        return 'qvlink'
    if s.startswith(('nw', 'na', 'dl', 'da')):
        # The allocation functions live at global scope.
        return 'toolchain'
    if s.startswith('6qvlink'):
        return 'qvlink'
    if s.startswith(('St', 'Sa', 'Sb', 'Ss', 'Si', 'So', 'Sd', '9__gnu_cxx', '10__cxxabiv1')):
        return 'toolchain'
    if is_reserved(s):
        return 'toolchain'
    return None


def refused(symbol):
    if symbol.startswith('DW.ref.'):
        symbol = symbol[len('DW.ref.'):]
    if symbol.startswith('_Z'):
        return owner(symbol[2:]) is None
    if symbol.startswith(C_INTERFACE_PREFIXES) or symbol in TOOLCHAIN_NAMES:
        return False
    if '.' in symbol:
        # No identifier holds a dot: the compiler's own names (`completed.0`,
        # the sanitizers' module constructors such as `asan.module_ctor`).
        return False
    return not symbol.startswith(TOOLCHAIN_PREFIXES)


def main():
    args = sys.argv[1:]
    nm = 'nm'
    if args[:1] == ['--nm'] and len(args) >= 2:
        nm, args = args[1], args[2:]
    if not args:
        print(__doc__.strip().splitlines()[-1])
        return 2
    symbols = set()
    for binary in args:
        out = subprocess.run([nm, '--defined-only', binary], check=True,
                             capture_output=True, text=True).stdout
        symbols.update(line.split()[-1] for line in out.splitlines() if len(line.split()) >= 3)
    symbols = sorted(symbols)
    bad = [s for s in symbols if refused(s)]
    if bad:
        demangled = subprocess.run(['c++filt'], input='\n'.join(bad), capture_output=True,
                                   text=True).stdout.splitlines()
        for raw, name in zip(bad, demangled):
            print('%s: %s' % (raw, name))
        print('%d symbol(s) outside qvlink::' % len(bad))
        return 1
    print('symbols: %d defined, every C++ one of the project in qvlink::' % len(symbols))
    return 0


if __name__ == '__main__':
    sys.exit(main())
