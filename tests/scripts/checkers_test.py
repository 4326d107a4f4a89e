#!/usr/bin/env python3
"""The layer and symbol checks refuse what they must and pass what they may.

Each check runs on a small tree or object made here: a planted upward
include, a planted include of src/ from tools/, and planted C++ names outside
qvlink:: must each be refused and named; the allowed forms must pass.

Usage: checkers_test.py SCRIPTS_DIR CXX
"""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = None
CXX = None

README = '''# A project

## Layout

- `src/common/`: the bottom room.
- `src/session/`: above it.
- `src/capi/`: the top room.

## Development
`src/other/` is named outside the Layout and is no room.
'''


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, 'w') as f:
        f.write(text)


class LayerCheckTest(unittest.TestCase):
    def run_check(self, files):
        with tempfile.TemporaryDirectory() as root:
            write(root, 'README.md', README)
            for path, text in files.items():
                write(root, path, text)
            result = subprocess.run([sys.executable, os.path.join(SCRIPTS, 'checklayers.py'),
                                     '--root', root], capture_output=True, text=True)
            return result.returncode, result.stdout

    def test_includes_that_run_down_or_across_pass(self):
        code, out = self.run_check({
            'foundation/a/x.h': '#include "foundation/b/y.h"\n',
            'groups/api/w.h': '#include "foundation/a/x.h"\n#include "groups/api/v.h"\n',
            'src/common/c.h': '#include "groups/api/w.h"\n#include "include/qvlink/qvlink.h"\n',
            'src/session/s.cpp': '#include "src/common/c.h"\n#include "src/session/t.h"\n#include <vector>\n',
            'src/capi/f.cpp': '#include "src/session/s.h"\n',
            'tools/tolvane/main.cpp': '#include "include/qvlink/qvlink.h"\n#include "tools/tolvane/u.h"\n',
        })
        self.assertEqual((0, 'layers: every include runs down or across\n'), (code, out))

    def test_each_upward_include_is_named_with_its_line_and_rule(self):
        cases = [
            ('src/common/c.h', '// c\n#include "src/session/s.h"\n',
             'src/common/c.h:2: "src/session/s.h": src/common/ may not include src/session/ (listed above it in the Layout)'),
            ('foundation/a/x.h', '#include "groups/api/w.h"\n',
             'foundation/a/x.h:1: "groups/api/w.h": foundation/ may not include groups/api/ (a layer above it)'),
            ('groups/api/w.h', '#include "src/common/c.h"\n',
             'groups/api/w.h:1: "src/common/c.h": groups/api/ may not include src/ (a layer above it)'),
            ('tools/tolvane/main.cpp', '#include "src/capi/capi.h"\n',
             'tools/tolvane/main.cpp:1: "src/capi/capi.h": tools/ reaches the library only through include/qvlink/'),
            ('src/session/s.cpp', '#include "testing/fake.h"\n',
             'src/session/s.cpp:1: "testing/fake.h": src/ includes only product code (foundation/, groups/api/, include/, src/, tools/)'),
            ('src/session/s.cpp', '#include "src/other/o.h"\n',
             'src/session/s.cpp:1: "src/other/o.h": src/other/ is not a role folder listed in the README\'s Layout'),
            ('include/qvlink/qvlink.h', '#include "src/common/c.h"\n',
             'include/qvlink/qvlink.h:1: "src/common/c.h": include/ may not include src/ (a layer above it)'),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path, text=text):
                code, out = self.run_check({path: text})
                self.assertEqual(1, code)
                self.assertIn(expected + '\n', out)
                self.assertTrue(out.endswith('1 include(s) refused\n'), out)

    def test_a_source_directly_in_src_or_in_an_unlisted_folder_is_refused(self):
        code, out = self.run_check({'src/loose.cpp': '', 'src/other/o.cpp': ''})
        self.assertEqual(1, code)
        self.assertIn('src/loose.cpp: a source file directly in src/: it belongs in a role folder\n', out)
        self.assertIn("src/other/o.cpp: src/other/ is not listed in the README's Layout\n", out)


class SymbolCheckTest(unittest.TestCase):
    def check_object(self, source):
        with tempfile.TemporaryDirectory() as folder:
            cpp = os.path.join(folder, 'planted.cpp')
            obj = os.path.join(folder, 'planted.o')
            with open(cpp, 'w') as f:
                f.write(source)
            subprocess.run([CXX, '-std=c++20', '-c', cpp, '-o', obj], check=True)
            result = subprocess.run([sys.executable, os.path.join(SCRIPTS, 'checksymbols.py'), obj],
                                    capture_output=True, text=True)
            return result.returncode, result.stdout

    def test_names_in_qvlink_and_the_c_interface_pass(self):
        code, out = self.check_object('''
            #include <functional>
            #include <string>
            #include <vector>
            namespace qvlink { namespace foundation { int counter = 1; }
                struct Base { virtual ~Base() = default; virtual int f() { return 1; } };
                struct Impl : Base { int f() override { static int calls; return ++calls; } };
                std::vector<std::string> names() { return {"a"}; }
                Base* make() { return new Impl; }
            }
            extern "C" int qvlink_Thing_call(int x) {
                std::function<int(int)> twice = [](int v) { return 2 * v; };
                return twice(x);
            }
            extern "C" const int g_qvlinkSize = 4;
        ''')
        self.assertEqual(0, code, out)

    def test_each_name_outside_qvlink_is_refused(self):
        code, out = self.check_object('''
            namespace foundation { int stray = 1; }
            int globalFunction(int x) { return x + foundation::stray; }
            namespace { struct Local { virtual ~Local() = default; }; }
            void* makeLocal() { return new Local; }
            static int fileStatic(int x) { return x * 3; }
            int (*keep)(int) = fileStatic;
        ''')
        self.assertEqual(1, code, out)
        for name in ('foundation::stray', 'globalFunction(int)', 'makeLocal()', 'fileStatic(int)',
                     'vtable for (anonymous namespace)::Local'):
            self.assertIn(': ' + name + '\n', out)
        self.assertIn('\nkeep: keep\n', '\n' + out)


if __name__ == '__main__':
    SCRIPTS, CXX = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
