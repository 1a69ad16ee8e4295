"""The resident interpreter's reset, driven through the host's own.

Each case runs in an interpreter of its own (the reset works on the whole
interpreter's state), in lyr_resident_reset_host: the host's reset is loaded
before any call, then each call is begin_call(changes), the call's code run
in __main__, end_call(). What the case observes is read after the last call
ends, or during it. Every case runs twice, with the host's fast paths and
without them (every step of the module then runs at every call), and the
two must leave the interpreter in the same state after every call.

    python3 test_resident_reset.py PATH/TO/lyr_resident_reset_host PATH/TO/resident_reset.py
"""

import importlib.util
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

RESET_HOST = None  # from the command line
RESET_MODULE = None  # ... and the module's text

# Runs in the child as __main__. The reset clears __main__'s namespace, so
# the driver keeps everything it needs in its own frame.
DRIVER = r'''
def _drive(work, case):
    import _lyr_reset_host as reset
    import _thread
    import _warnings
    import atexit
    import builtins
    import json
    import os
    import sys

    reset.load()
    import gc, warnings
    start = {'path': list(sys.path), 'argv': list(sys.argv), 'meta_path': list(sys.meta_path),
             'path_hooks': list(sys.path_hooks), 'builtins': dict(vars(builtins)),
             'limit': sys.getrecursionlimit(), 'filters': list(warnings.filters),
             'excepthook': sys.excepthook, 'stdout': sys.stdout}
    sys_names = vars(sys)
    start_objects = dict(sys_names)
    missing = object()

    def named(entry):
        return getattr(entry, '__qualname__', None) or type(entry).__qualname__

    def stream_state(name):
        stream = sys_names.get(name)
        return [stream is start_objects[name], stream.closed, stream.encoding, stream.errors,
                stream.line_buffering, stream.write_through, sorted(vars(stream))]

    # What a call leaves for the next, whole: a part nobody thought of still
    # shows. Identities are told against the start-up's objects.
    PARTS = {
        'sys objects': lambda: [name for name in ('path', 'argv', 'meta_path', 'path_hooks',
                                                  'modules', 'path_importer_cache')
                                if sys_names.get(name) is not start_objects[name]],
        'sys names': lambda: sorted(sys_names),
        'path': lambda: repr(sys_names.get('path')),
        'argv': lambda: repr(sys_names.get('argv')),
        'meta_path': lambda: [named(entry) for entry in sys.meta_path],
        'path_hooks': lambda: [named(entry) for entry in sys.path_hooks],
        'modules': lambda: sorted(repr(name) for name in sys.modules),
        'importer cache': lambda: sorted((repr(key), named(value))
                                         for key, value in sys.path_importer_cache.items()),
        'builtins': lambda: sorted(vars(builtins)),
        'builtins changed': lambda: sorted(name for name, value in vars(builtins).items()
                                           if start['builtins'].get(name, missing) is not value),
        'streams': lambda: [stream_state(name) for name in ('stdin', 'stdout', 'stderr')],
        'hooks': lambda: [sys_names.get(name) is start_objects.get(name) for name in
                          ('excepthook', 'displayhook', 'unraisablehook', 'breakpointhook',
                           '__stdout__', '__stderr__', '__stdin__')],
        'limits': lambda: [sys.getrecursionlimit(), sys.getswitchinterval(),
                           sys.get_int_max_str_digits(), sys.getdlopenflags(),
                           sys.get_coroutine_origin_tracking_depth(), _thread.stack_size(),
                           gc.isenabled(), gc.get_threshold(), sys.gettrace() is None,
                           sys.getprofile() is None],
        'filters': lambda: [repr(_warnings.filters),
                            sys.modules['warnings'].filters is _warnings.filters],
        'main': lambda: [type(sys.modules['__main__']).__name__,
                         sorted(vars(sys.modules['__main__']))],
        'environ': lambda: sorted(item for item in os.environ.items() if 'LYR' in item[0]),
        'atexit': lambda: [named(atexit.register), named(atexit.unregister)],
    }

    def part(read):
        try:
            return read()
        except BaseException as error:
            return 'unreadable: %r' % error

    def dump():
        return {name: part(read) for name, read in PARTS.items()}

    def run(code):
        names = sys.modules['__main__'].__dict__
        names['WORK'] = work
        exec(code, names)

    def observe(expressions):
        names = {'sys': sys, 'os': os, 'builtins': builtins, 'gc': gc, 'START': start,
                 'WORK': work, 'warnings': sys.modules.get('warnings', warnings)}
        return {e: eval(e, names) for e in expressions}

    run(case['before_calls'])
    changes = [(name.encode(), None if value is None else value.encode())
               for name, value in case['changes']]
    seen = {'states': []}
    last = len(case['calls']) - 1  # a call may replace len() itself
    for number, code in enumerate(case['calls']):
        reset.begin_call(changes)
        run(code)
        if number == last:
            seen['during'] = observe(case['during'])
        reset.end_call()
        seen['states'].append(dump())
    seen['after'] = observe(case['after'])
    sys.__stdout__.write('\n' + json.dumps(seen) + '\n')
    reset.shut_down()


import sys
_drive(sys.argv[1], __import__('json').loads(sys.argv[2]))
'''


def case(name, calls, after=None, during=None, files=None, before_calls='', changes=(),
         exited=None):
    # `exited`: expressions the test evaluates once the interpreter has shut
    # down, with WORK and read(relative path).
    return {'name': name, 'calls': calls, 'after': after or {}, 'during': during or {},
            'files': files or {}, 'before_calls': before_calls, 'changes': list(changes),
            'exited': exited or {}}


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
         calls=['import atexit\n'
                'def mark():\n    with open(WORK + "/ran", "a") as f:\n        f.write("ran ")\n'
                'atexit.register(mark)\n',
                'pass\n'],
         during={'open(WORK + "/ran").read()': 'ran '},
         exited={'read("ran")': 'ran '}),
    case('os.environ takes the changes the host hands over',
         before_calls='import os\nos.environ["LYR_RESET_GONE"] = "old"\n'
                      'os.environ["LYR_RESET_CHANGED"] = "old"\n',
         changes=[('LYR_RESET_GONE', None), ('LYR_RESET_CHANGED', 'new'), ('LYR_RESET_NEW', 'é')],
         calls=['pass\n'],
         during={"'LYR_RESET_GONE' in os.environ": False,
                 "os.environ.get('LYR_RESET_CHANGED')": 'new',
                 "os.environ.get('LYR_RESET_NEW')": 'é'}),
]

# ---- the next call runs what is on disk ---------------------------------------

SAME_NAME = {'a/same.py': 'VALUE = "a"\n', 'b/same.py': 'VALUE = "b"\n',
             'sub/helper.py': 'VALUE = 1\n'}

# The first call imports `same` from WORK/a and hides that in its own way;
# the second imports it from WORK/b and must get b's module.
HIDINGS = [
    ('removed its directory from sys.path',
     'sys.path.insert(0, WORK + "/a")\nimport same\nsys.path.remove(WORK + "/a")\n'),
    ('filtered sys.path',
     'sys.path.insert(0, WORK + "/a")\nimport same\n'
     'sys.path[:] = [p for p in sys.path if "/a" not in p]\n'),
    ('put a wrapper in its sys.modules entry',
     'sys.path.insert(0, WORK + "/a")\nimport same\n'
     'class Wrapper:\n    VALUE = same.VALUE\nsys.modules["same"] = Wrapper()\n'),
    ('imported through a relative directory, then changed the current one',
     'os.chdir(WORK)\nsys.path.insert(0, "a")\nimport same\nos.chdir("/")\n'),
    ('replaced sys.path with a tuple',
     'sys.path.insert(0, WORK + "/a")\nimport same\nsys.path = tuple(sys.path[1:])\n'),
]

CASES += [
    case('a module hidden by a call that ' + how + ' is still dropped', files=SAME_NAME,
         calls=['import os, sys\n' + first,
                'import sys\nsys.path.insert(0, WORK + "/b")\nimport same\nRESULT = same.VALUE\n'],
         during={'sys.modules["__main__"].RESULT': 'b'},
         after={"'same' in sys.modules": False, "'colorsys' in sys.modules": False})
    for how, first in HIDINGS
] + [
    case('a standard module a call imported stays',
         files=SAME_NAME,
         calls=['import sys\nsys.path.insert(0, WORK + "/sub")\nimport helper, colorsys, json\n'],
         after={"'colorsys' in sys.modules and 'json.decoder' in sys.modules": True,
                "'helper' in sys.modules": False}),
    # One finder per directory ever searched would grow the process with
    # every new script directory.
    case('the finders of the calls\' directories are bounded, relative ones never kept',
         files={'d%d/m%d.py' % (n, n): '' for n in range(40)},
         calls=['import os, sys\nos.chdir(WORK)\nsys.path.insert(0, %s + "d%d")\nimport m%d\n'
                % (('WORK + "/"' if n % 2 else '""'), n, n) for n in range(40)],
         after={"len([k for k in sys.path_importer_cache if WORK in str(k)]) <= 16": True,
                "[k for k in sys.path_importer_cache if not os.path.isabs(k)]": []}),
]

# An extension that, like PyO3's, refuses a second initialization in one
# process: re-importing the package that ships it fails unless it stays.
NATIVE_PACKAGE = {
    'tree/extpkg/__init__.py': 'from extpkg._native import answer\nfrom extpkg import part\n',
    'tree/extpkg/part.py': 'VALUE = 40\n',
    'tree/extpkg/_native.c': open(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                               'support', 'once_only_extension.c')).read(),
}

USE_NATIVE = ('import sys\nsys.path.insert(0, WORK + "/tree")\nimport extpkg\n'
              'RESULT = extpkg.answer() + extpkg.part.VALUE\n')

CASES += [
    case('a package of the tree that ships an extension works on every call',
         files=NATIVE_PACKAGE, calls=[USE_NATIVE, 'pass\n', USE_NATIVE],
         during={'sys.modules["__main__"].RESULT': 82}),
]

# six, from dist-packages, puts a finder on sys.meta_path and modules without
# a file into sys.modules: both are the library's, not the call's.
if importlib.util.find_spec('six') is not None:
    CASES += [
        case('a library\'s own finder and the modules it made stay for the next calls',
             calls=['from six.moves import urllib\n', 'pass\n',
                    'import importlib\nimportlib.import_module("six.moves.urllib.parse")\n'
                    'from six.moves.urllib.parse import quote\nRESULT = quote("a b")\n'],
             during={'sys.modules["__main__"].RESULT': 'a%20b'}),
    ]

# ---- no statement breaks the calls after it -----------------------------------

# The call after each hostile one does what the host does: imports a module
# from a directory it puts on sys.path, and prints.
NORMAL_CALL = ('import sys\nsys.path.insert(0, WORK + "/sub")\nimport helper\n'
               'print("normal call")\nRESULT = helper.VALUE + len([1])\n')

CLEAN_STATE = {
    "type(sys.path) is list and sys.path == START['path']": True,
    "sys.meta_path == START['meta_path'] and sys.path_hooks == START['path_hooks']": True,
    "vars(builtins) == START['builtins']": True,
    "sys.stdout is START['stdout'] or (sys.stdout is sys.__stdout__ and not sys.stdout.closed)":
        True,
    "sorted(k for k in vars(sys.modules['__main__']) if not k.startswith('__'))": [],
    "type(sys.modules['__main__']).__name__ + sys.modules['__main__'].__name__":
        'module__main__',
    "'helper' in sys.modules": False,
    "gc.isenabled() and sys.getrecursionlimit() == START['limit']": True,
    "sys.gettrace() is None and sys.getprofile() is None": True,
    "sys.excepthook is START['excepthook']": True,
    "warnings.filters == START['filters']": True,
}

HOSTILE_STATEMENTS = [
    'import sys\nsys.path = tuple(sys.path)',
    'import sys\nsys.path = ["/nowhere"]',
    'import sys\nsys.modules.clear()',
    'import sys\nsys.modules = {}',
    'import sys\nsys.meta_path.clear()',
    'import sys\nclass Finder:\n    def find_spec(self, *args):\n        return None\n'
    'sys.meta_path.insert(0, Finder())',
    'import sys\ndef hook(path):\n    raise ImportError\nsys.path_hooks.insert(0, hook)\n'
    'sys.path_importer_cache.clear()',
    'import sys\nsys.path_importer_cache = {}',
    'import builtins\nbuiltins.__import__ = None',
    'import builtins\nbuiltins.len = None\ndel builtins.isinstance\nbuiltins.extra = 1',
    'import sys\nsys.stdout.close()',
    'import sys\ndel sys.stdout\ndel sys.stderr',
    'import os\nos.path.normpath = None\nos.path.isabs = None',
    'import sys, json\nsys.modules["__main__"] = json',
    'import gc\ngc.disable()',
    'import sys\nsys.setrecursionlimit(60)',
    'import sys\nsys.settrace(lambda *a: None)\nsys.setprofile(lambda *a: None)',
    'import sys\nsys.excepthook = None',
    'import warnings\nwarnings.simplefilter("error")',
    'import warnings\nwarnings.filters = []',
]

CASES += [
    case('after `%s` the next call works and sees a clean state' % hostile.replace('\n', '; '),
         files=SAME_NAME, calls=[hostile + '\n', NORMAL_CALL, NORMAL_CALL],
         during={'sys.modules["__main__"].RESULT': 2}, after=CLEAN_STATE)
    for hostile in HOSTILE_STATEMENTS
]

# ---- exit hooks ----------------------------------------------------------------

CASES += [
    # weakref.finalize's own exit hook, run at a call's end, would switch
    # every later finalizer off.
    case('a temporary directory dropped in a later call is removed',
         calls=['import tempfile\nt = tempfile.TemporaryDirectory()\ndel t\n',
                'import tempfile\nt = tempfile.TemporaryDirectory()\n'
                'open(WORK + "/name", "w").write(t.name)\ndel t\n'],
         after={'os.path.exists(open(WORK + "/name").read())': False}),
    case('a logging file handler keeps every call\'s records until the end',
         calls=['import logging\nh = logging.FileHandler(WORK + "/log", mode="w")\n'
                'logging.getLogger("t").addHandler(h)\nlogging.getLogger("t").warning("one")\n',
                'import logging\nlogging.getLogger("t").warning("two")\n'],
         exited={'read("log")': 'one\ntwo\n'}),
    # multiprocessing's exit hook ends the daemonic children; run at the end
    # of the call that first started one, it would never run again.
    case('daemonic multiprocessing children live until the interpreter ends, then end',
         calls=['import multiprocessing, time\n'
                'p = multiprocessing.Process(target=time.sleep, args=(60,), daemon=True)\n'
                'p.start()\nopen(WORK + "/first", "w").write(str(p.pid))\n',
                'import multiprocessing, time\n'
                'p = multiprocessing.Process(target=time.sleep, args=(60,), daemon=True)\n'
                'p.start()\nopen(WORK + "/second", "w").write(str(p.pid))\n'],
         during={'os.path.exists("/proc/" + open(WORK + "/first").read())': True},
         exited={'alive(int(read("first"))) or alive(int(read("second")))': False}),
]

# ---- threads -------------------------------------------------------------------

CASES += [
    case('a thread a call started keeps the names of its __main__',
         calls=['import threading, time\nLIMIT = 3\n'
                'def work():\n    time.sleep(0.2)\n'
                '    open(WORK + "/thread", "w").write(str(LIMIT))\n'
                'threading.Thread(target=work).start()\n',
                'pass\n'],
         exited={'read("thread")': '3'}),
]


def read_in(work):
    def read(relative):
        path = os.path.join(work, relative)
        if not os.path.exists(path):
            return '<no file %s>' % relative
        with open(path, encoding='utf-8') as f:
            return f.read()
    return read


def alive(pid):
    # An ended child nobody reaped is a zombie: not alive either.
    try:
        with open('/proc/%d/stat' % pid) as f:
            return f.read().rpartition(')')[2].split()[0] != 'Z'
    except FileNotFoundError:
        return False


def write_files(root, files):
    for relative, text in files.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text)
        if path.endswith('.c'):
            compile_extension(path)


def compile_extension(source):
    import sysconfig
    target = source[:-2] + sysconfig.get_config_var('EXT_SUFFIX')
    subprocess.run(['cc', '-shared', '-fPIC', '-I', sysconfig.get_paths()['include'],
                    source, '-o', target], check=True)


def run_case(work, one, paths):
    # -I: no user site, no PYTHON* variables, nothing of the current
    # directory on the path, as in the host's interpreter.
    child = subprocess.run(
        [RESET_HOST, paths, '-I', '-c', DRIVER, work, json.dumps(one)],
        capture_output=True, text=True, timeout=60)
    if child.returncode != 0:
        raise AssertionError('the child failed:\n' + child.stderr)
    # The calls' own output comes first; what the driver saw is the last line.
    return json.loads(child.stdout.splitlines()[-1])


class ResidentReset(unittest.TestCase):
    def test_cases(self):
        for one in CASES:
            states = {}
            for paths in ('fast', 'slow'):
                with self.subTest(one['name'], paths=paths):
                    self.run_and_check(one, paths, states)
            if len(states) == 2:
                with self.subTest(one['name']):
                    self.assertEqual(states['fast'], states['slow'],
                                     'the fast paths left another state than the steps')

    # states[paths]: the interpreter's state after each call, its directory
    # written <WORK>.
    def run_and_check(self, one, paths, states):
        with tempfile.TemporaryDirectory() as work:
            write_files(work, one['files'])
            work = os.path.realpath(work)
            seen = run_case(work, one, paths)
            states[paths] = json.loads(json.dumps(seen['states']).replace(work, '<WORK>'))
            for when in ('during', 'after'):
                for expression, expected in one[when].items():
                    self.assertEqual(seen[when][expression], expected,
                                     '%s the call: %s' % (when, expression))
            names = {'os': os, 'WORK': work, 'read': read_in(work), 'alive': alive}
            for expression, expected in one['exited'].items():
                self.assertEqual(eval(expression, names), expected,
                                 'after the interpreter ended: ' + expression)

    def test_a_name_the_host_binds_that_the_module_changed_fails_the_load(self):
        with open(RESET_MODULE, encoding='utf-8') as f:
            source = f.read()
        for (pattern, replacement), expected in CHANGED_NAMES:
            with self.subTest(pattern):
                changed = re.sub(pattern, replacement, source)
                self.assertNotEqual(changed, source)
                self.assertEqual(load_result(changed), expected)
        self.assertEqual(load_result(source), 'loaded')


# The host binds the module's objects, its names read at each use and its
# steps by name: each change, made all through the module, and what the load
# says of it.
CHANGED_NAMES = [
    ((r'\b_start_path\b', '_start_paths'),
     'resident interpreter reset does not match its module: no _start_path'),
    ((r'\b_kept_call_keys\b', '_kept_keys'),
     'resident interpreter reset does not match its module: no _kept_call_keys'),
    ((r'\b_put_back_streams\b', '_put_streams_back'),
     'resident interpreter reset does not match its module: no step _put_back_streams'),
    ((r"'flush_call_output'", "'flush_output'"),
     'resident interpreter reset does not match its module: no host step flush_output'),
    ((r"'flush_call_output',", ''),
     'resident interpreter reset does not match its module: no step flush_call_output'),
    ((r'_put_back_builtins, ', '_put_back_builtins, _put_back_builtins, '),
     'resident interpreter reset does not match its module: two steps _put_back_builtins'),
]

LOADER = r'''
import sys, _lyr_reset_host
try:
    _lyr_reset_host.load(open(sys.argv[1], encoding='utf-8').read())
except RuntimeError as error:
    print(error)
else:
    print('loaded')
    _lyr_reset_host.shut_down()
'''


def load_result(source):
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, 'changed.py')
        with open(path, 'w', encoding='utf-8') as f:
            f.write(source)
        child = subprocess.run([RESET_HOST, 'fast', '-I', '-c', LOADER, path],
                               capture_output=True, text=True, timeout=60)
    return child.stdout.strip() if child.returncode == 0 else child.stderr


if __name__ == '__main__':
    RESET_HOST = os.path.abspath(sys.argv.pop(1))
    RESET_MODULE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
