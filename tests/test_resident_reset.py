"""The resident interpreter's reset, driven as the host drives it.

Each case runs in an interpreter of its own (the reset works on the whole
interpreter's state): the reset is loaded before any call, then each call
is begin_call(changes), the call's code run in __main__, end_call(). What
the case observes is read after the last call ends, or during it.

    python3 test_resident_reset.py PATH/TO/resident_reset.py
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

RESET_PATH = None  # from the command line

# Runs in the child as __main__. The reset clears __main__'s namespace, so
# the driver keeps everything it needs in its own frame.
DRIVER = r'''
def _drive(reset_path, work, case):
    import builtins
    import importlib.util
    import json
    import os
    import sys

    spec = importlib.util.spec_from_file_location('_lyr_python_reset', reset_path)
    reset = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(reset)
    start = {'path': list(sys.path), 'argv': list(sys.argv)}

    def run(code):
        names = sys.modules['__main__'].__dict__
        names['WORK'] = work
        exec(code, names)

    def observe(expressions):
        names = {'sys': sys, 'os': os, 'builtins': builtins, 'START': start}
        return {e: eval(e, names) for e in expressions}

    run(case['before_calls'])
    changes = [(name.encode(), None if value is None else value.encode())
               for name, value in case['changes']]
    seen = {}
    for number, code in enumerate(case['calls']):
        reset.begin_call(changes)
        run(code)
        if number == len(case['calls']) - 1:
            seen['during'] = observe(case['during'])
        reset.end_call()
    seen['after'] = observe(case['after'])
    sys.__stdout__.write(json.dumps(seen))


import sys
_drive(sys.argv[1], sys.argv[2], __import__('json').loads(sys.argv[3]))
'''


def case(name, calls, after=None, during=None, files=None, before_calls='', changes=()):
    return {'name': name, 'calls': calls, 'after': after or {}, 'during': during or {},
            'files': files or {}, 'before_calls': before_calls, 'changes': list(changes)}


HELPER = {'helper.py': 'VALUE = 1\n'}

CASES = [
    case('a module from the call\'s directory goes, a standard one it imported stays',
         files=HELPER,
         calls=['import sys\nsys.path.insert(0, WORK)\nimport helper, colorsys\n'],
         after={"'helper' in sys.modules": False, "'colorsys' in sys.modules": True}),
    # A namespace package has no __file__, only its directories.
    case('a package from the call\'s directory goes with its submodules, a namespace one too',
         files={'pkg/__init__.py': '', 'pkg/part.py': 'VALUE = 2\n', 'spread/part.py': ''},
         calls=['import sys\nsys.path.append(WORK)\nimport pkg.part, spread.part\n'],
         after={"'pkg' in sys.modules": False, "'pkg.part' in sys.modules": False,
                "'spread' in sys.modules": False, "'spread.part' in sys.modules": False}),
    case('a directory added as the current one counts as the call\'s',
         files=HELPER,
         calls=['import os, sys\nos.chdir(WORK)\nsys.path.insert(0, "")\nimport helper\n'],
         after={"'helper' in sys.modules": False}),
    # Only what came during the call can be the call's: the same module
    # imported before it stays.
    case('a module imported before the call stays, wherever it came from',
         files=HELPER,
         before_calls='import sys\nsys.path.insert(0, WORK)\nimport helper\nsys.path.remove(WORK)\n',
         calls=['import sys\nsys.path.insert(0, WORK)\nimport helper\n'],
         after={"'helper' in sys.modules": True}),
    case('the search path, arguments, streams and names of __main__ are the start\'s again',
         calls=['import io, sys\nsys.path.append("/nowhere")\nsys.argv.append("--left-behind")\n'
                'sys.argv[0] = "renamed"\nsys.stdout = io.StringIO()\nleft_behind = 1\n'
                'sys.last_type = ValueError\n'],
         after={"sys.path == START['path']": True,
                "sys.argv == START['argv']": True,
                "sys.stdout is sys.__stdout__": True,
                "sorted(k for k in vars(sys.modules['__main__']) if not k.startswith('__'))": [],
                "sys.modules['__main__'].__name__": '__main__',
                "hasattr(sys, 'last_type')": False}),
    case('the call\'s exit functions run at its end, once',
         calls=['import atexit, builtins\nbuiltins.ran = []\natexit.register(builtins.ran.append, 1)\n',
                'pass\n'],
         after={'builtins.ran': [1]}),
    case('os.environ takes the changes the host hands over',
         before_calls='import os\nos.environ["LYR_RESET_GONE"] = "old"\n'
                      'os.environ["LYR_RESET_CHANGED"] = "old"\n',
         changes=[('LYR_RESET_GONE', None), ('LYR_RESET_CHANGED', 'new'), ('LYR_RESET_NEW', 'é')],
         calls=['pass\n'],
         during={"'LYR_RESET_GONE' in os.environ": False,
                 "os.environ.get('LYR_RESET_CHANGED')": 'new',
                 "os.environ.get('LYR_RESET_NEW')": 'é'}),
]


def write_files(root, files):
    for relative, text in files.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text)


def run_case(work, one):
    # -I: no user site, no PYTHON* variables, nothing of the current
    # directory on the path, as in the host's interpreter.
    child = subprocess.run(
        [sys.executable, '-I', '-c', DRIVER, RESET_PATH, work, json.dumps(one)],
        capture_output=True, text=True, timeout=60)
    if child.returncode != 0:
        raise AssertionError('the child failed:\n' + child.stderr)
    return json.loads(child.stdout)


class ResidentReset(unittest.TestCase):
    def test_cases(self):
        for one in CASES:
            with self.subTest(one['name']), tempfile.TemporaryDirectory() as work:
                write_files(work, one['files'])
                seen = run_case(os.path.realpath(work), one)
                for when in ('during', 'after'):
                    for expression, expected in one[when].items():
                        self.assertEqual(seen[when][expression], expected,
                                         '%s the call: %s' % (when, expression))


if __name__ == '__main__':
    RESET_PATH = os.path.abspath(sys.argv.pop(1))
    unittest.main()
