"""The resident interpreter's reset between calls.

The host loads this module once, right after the interpreter started and
before any call, and keeps it out of sys.modules. Around each call it runs
begin_call(changes) and end_call(), so that the next call sees nothing of
this one; before_shutdown() runs once before the interpreter is shut down.
What the module saw at its load (sys.path, sys.argv, the standard streams)
is what every call starts from.
"""

import atexit
import importlib
import os
import sys

_start_path = list(sys.path)
_start_argv = list(sys.argv)
_start_streams = (sys.stdin, sys.stdout, sys.stderr)


def _fresh_main():
    import builtins
    main = sys.modules.get('__main__')
    if main is None:
        main = type(sys)('__main__')
        sys.modules['__main__'] = main
    namespace = main.__dict__
    namespace.clear()
    namespace.update(__name__='__main__', __doc__=None, __package__=None,
                     __loader__=None, __spec__=None, __builtins__=builtins)


_modules_before_call = set(sys.modules)


def begin_call(changes):
    # `changes` brings os.environ to the process environment: (name, value)
    # byte pairs, a value of None removing the name.
    global _modules_before_call
    data = os.environ._data
    for key, value in changes:
        key = os.environ.encodekey(os.fsdecode(key))
        if value is None:
            data.pop(key, None)
        else:
            data[key] = os.environ.encodevalue(os.fsdecode(value))
    _modules_before_call = set(sys.modules)
    _fresh_main()


def _flush(stream):
    try:
        stream.flush()
    except BaseException:
        pass


def _normalized(path):
    # Absolute paths need no current directory: normpath alone is cheap.
    return os.path.normpath(path) if os.path.isabs(path) else os.path.abspath(path)


def _under(path, directories):
    try:
        path = _normalized(path)
    except BaseException:
        return False
    return any(path == d or path.startswith(d + os.sep) for d in directories)


def _origins(module):
    found = []
    for name in ('__file__',):
        try:
            value = module.__dict__.get(name)
        except BaseException:
            value = None
        if isinstance(value, str):
            found.append(value)
    try:
        found.extend(p for p in module.__dict__.get('__path__', None) or () if isinstance(p, str))
    except BaseException:
        pass
    return found


def before_shutdown():
    # threading takes the thread that imported it for the main thread, and
    # its shut-down waits for that thread's lock, which only that OS thread
    # can release. When the interpreter is shut down from another thread the
    # wait would never end; the lock is left out, real threads are still
    # waited for.
    threading = sys.modules.get('threading')
    if threading is None:
        return
    try:
        main = threading._main_thread
        if main.ident != threading.get_ident():
            with threading._shutdown_locks_lock:
                threading._shutdown_locks.discard(main._tstate_lock)
    except AttributeError:
        pass


def end_call():
    try:
        atexit._run_exitfuncs()
    except BaseException:
        pass
    for stream in (sys.stdout, sys.stderr):
        _flush(stream)
    sys.stdin, sys.stdout, sys.stderr = _start_streams
    added = []
    for entry in sys.path:
        if isinstance(entry, str) and entry not in _start_path:
            added.append(_normalized(entry or '.'))
    # Only modules that came during this call can come from its directories:
    # those of earlier calls were removed at their end.
    if added:
        for name in set(sys.modules) - _modules_before_call:
            module = sys.modules.get(name)
            if module is not None and any(_under(o, added) for o in _origins(module)):
                sys.modules.pop(name, None)
    # The finders of the call's directories stay cached: the next call of the
    # same script needs them again, and invalidate_caches() below makes them
    # read their directories afresh.
    sys.path[:] = _start_path
    sys.argv = list(_start_argv)
    for name in ('last_type', 'last_value', 'last_traceback'):
        sys.__dict__.pop(name, None)
    importlib.invalidate_caches()
    _fresh_main()
