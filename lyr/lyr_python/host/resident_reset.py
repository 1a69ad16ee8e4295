"""The resident interpreter's reset between calls.

The host loads this module once, right after the interpreter started and
before any call, and keeps it out of sys.modules. At each call's end it runs
the steps of _END_STEPS in their order, so that the next call sees nothing of
this one; before_shutdown() runs once before the interpreter is shut down.
The steps named by a string are the host's own, in C, and exist only there:
the ones every call has work in and that need no decision (the flush of
what it printed, sys.path and sys.argv, a __main__ for the next call). So is
the beginning of a call (os.environ where the host can reach its bytes, a
__main__ when the call has none, the snapshot of sys.modules). The other
steps are this module's functions, and only here; the host first asks its
check of one whether there is anything to do, and the check only looks. The
functions named _host_* are put in by the host before this code runs.
What the module saw at its load (sys.path, sys.argv, the standard streams,
the import machinery, builtins, the hooks and limits of sys, warning filters,
the collector's settings) is what every call starts from.

A script may replace anything it reaches: a builtin, os.path.normpath,
sys.path with a tuple, sys.modules' entries. The reset therefore works only
with references it took here, never looks a function up at a call's end,
and runs each of its steps on its own, so that one step a script broke
leaves the others working.
"""

import _thread
import _warnings
import _weakref
import atexit
import builtins
import gc
import io
import os
import sys
from importlib import machinery
from itertools import islice as _islice

# The builtins the reset itself uses, bound here: a script that replaces
# builtins.len must not break the code that puts it back.
BaseException = builtins.BaseException
SystemExit = builtins.SystemExit
ValueError = builtins.ValueError
TypeError = builtins.TypeError
callable = builtins.callable
dict = builtins.dict
enumerate = builtins.enumerate
issubclass = builtins.issubclass
len = builtins.len
list = builtins.list
repr = builtins.repr
reversed = builtins.reversed
set = builtins.set
str = builtins.str
tuple = builtins.tuple
type = builtins.type
zip = builtins.zip

_ModuleType = type(sys)
_FunctionType = type(lambda: None)
_module_dict = _ModuleType.__dict__['__dict__'].__get__
_sys = _module_dict(sys)
_builtins = _module_dict(builtins)
_start_builtins = dict(_builtins)

_normpath = os.path.normpath
_isabs = os.path.isabs
_sep = os.sep
_fsdecode = os.fsdecode
_environ_data = os.environ._data
_encodekey = os.environ.encodekey
_encodevalue = os.environ.encodevalue
_io_open = io.open
_TextIOWrapper = io.TextIOWrapper
_getframe = sys._getframe
_excepthook = sys.__excepthook__
_getrecursionlimit = sys.getrecursionlimit
_setrecursionlimit = sys.setrecursionlimit
_gettrace = sys.gettrace
_settrace = sys.settrace
_getprofile = sys.getprofile
_setprofile = sys.setprofile
_gc_isenabled = gc.isenabled
_gc_enable = gc.enable
_gc_disable = gc.disable
_gc_get_threshold = gc.get_threshold
_gc_set_threshold = gc.set_threshold
_getweakrefcount = _weakref.getweakrefcount
_filters_mutated = _warnings._filters_mutated
_BuiltinImporter = machinery.BuiltinImporter
_FrozenImporter = machinery.FrozenImporter
_NamespacePath = None
try:
    from importlib._bootstrap_external import _NamespacePath
except ImportError:
    pass
_EXTENSION_SUFFIXES = tuple(machinery.EXTENSION_SUFFIXES)
_MISSING = object()


# The host's C loops over dicts and lists, which no script can replace:
# _host_starts_with(now, before), whether dict `now` begins with every entry
# of dict `before`, the same key and value objects in the same order, told
# without their __eq__; _host_entries(d), a dict's keys and values in order,
# flat, in one tuple; _host_added_keys(now, entries), the keys that follow
# those entries in `now`, or None when `now` does not begin with them;
# _host_same_items(a, b), whether two lists hold the same objects in order.
_starts_with = _host_starts_with
_entries = _host_entries
_added_keys = _host_added_keys
_same_items = _host_same_items


def _no_dict_version(names):
    # Without the dict versions of CPython (deprecated, and gone in 3.14)
    # every dict counts as changed.
    return None


# A dict's version, a new one on every change of it: a step whose dict is as
# the last call's end left it has nothing to do.
_dict_version = globals().get('_host_dict_version', _no_dict_version)


def _library_directories():
    # The interpreter's own standard library and site directories, as its
    # configuration says at start-up: whatever a call's sys.path says later
    # cannot make a script directory a library one.
    candidates = list(sys.path)
    try:
        import sysconfig
        candidates += [sysconfig.get_path(key)
                       for key in ('stdlib', 'platstdlib', 'purelib', 'platlib')]
    except BaseException:
        pass
    try:
        import site
        candidates += site.getsitepackages()
    except BaseException:
        pass
    found = []
    for candidate in candidates:
        if type(candidate) is str and _isabs(candidate):
            directory = _normpath(candidate)
            if directory != _sep and directory not in found:
                found.append(directory)
    return tuple(found)


_LIBRARY = _library_directories()
_LIBRARY_PREFIXES = tuple(d + _sep for d in _LIBRARY)


def _in_library(path):
    # A relative path was found through the current directory, which a
    # script may have changed: never a library one.
    if type(path) is not str or not path.startswith(_sep):
        return False
    if '/.' in path or '//' in path or path.endswith(_sep):
        path = _normpath(path)
    return path in _LIBRARY or path.startswith(_LIBRARY_PREFIXES)


# ---- the interpreter-wide objects a call may replace or empty -------------

_modules = sys.modules
_path = sys.path
_start_path = list(_path)
_start_argv = list(sys.argv)
_meta_path = sys.meta_path
_start_meta_path = list(_meta_path)
_path_hooks = sys.path_hooks
_start_path_hooks = list(_path_hooks)
_importer_cache = sys.path_importer_cache
_start_importer_cache = dict(_importer_cache)
_STREAM_NAMES = ('stdin', 'stdout', 'stderr')
_start_streams = [sys.stdin, sys.stdout, sys.stderr]


def _stream_state(stream):
    """What a script can change on a standard stream object itself: its
    instance attributes (a write() or flush() shadowed) and its text
    settings (reconfigure())."""
    try:
        return (dict(stream.__dict__), stream.encoding, stream.errors,
                stream.line_buffering, stream.write_through)
    except BaseException:
        return None


_start_stream_states = [_stream_state(stream) for stream in _start_streams]
_HOOK_NAMES = ('excepthook', 'displayhook', 'unraisablehook', 'breakpointhook')
_start_hooks = [(name, _sys.get(name)) for name in _HOOK_NAMES]
_start_recursion_limit = _getrecursionlimit()


def _interpreter_settings():
    """The interpreter-wide settings that sys and _thread functions change,
    as (getter, setter, start-up value): each would break the calls after the
    one that changed it (no extension imports after setdlopenflags(0), a
    crashing thread after a tiny stack_size())."""
    pairs = [(sys, 'getdlopenflags', 'setdlopenflags'),
             (sys, 'get_int_max_str_digits', 'set_int_max_str_digits'),
             (sys, 'get_coroutine_origin_tracking_depth',
              'set_coroutine_origin_tracking_depth'),
             (sys, 'getswitchinterval', 'setswitchinterval'),
             (_thread, 'stack_size', 'stack_size')]
    settings = []
    for module, getter_name, setter_name in pairs:
        getter = getattr(module, getter_name, None)
        setter = getattr(module, setter_name, None)
        if getter is not None and setter is not None:
            settings.append((getter, setter, getter()))
    return tuple(settings)


_start_settings = _interpreter_settings()
_start_gc_enabled = _gc_isenabled()
_start_gc_threshold = _gc_get_threshold()
_filters = _warnings.filters
_start_filters = list(_filters)


def _put_back_sys_objects():
    # The same objects as at start-up, holding what they held: importlib
    # and the host read them through sys, the C side through its own
    # references. sys.path and sys.argv are the host's step.
    _put_back_finder_list('meta_path', _meta_path, _start_meta_path)
    _put_back_finder_list('path_hooks', _path_hooks, _start_path_hooks)
    if _sys.get('modules') is not _modules:
        _sys['modules'] = _modules
    if _sys.get('path_importer_cache') is not _importer_cache:
        _sys['path_importer_cache'] = _importer_cache
    _sys.pop('last_type', None)
    _sys.pop('last_value', None)
    _sys.pop('last_traceback', None)


def _put_back_finder_list(name, start, items):
    # A finder or hook that a library module installed (six does, as it is
    # imported) is the library's and stays.
    current = _sys.get(name)
    if current is start and _same_items(current, items):
        return
    if current is not start:
        _sys[name] = start
    if type(current) is list:
        items[:] = items + [entry for entry in current
                            if _not_among(entry, items) and _owned_by_library(entry)]
    start[:] = items


def _not_among(entry, entries):
    for other in entries:
        if other is entry:
            return False
    return True


def _owned_by_library(entry):
    # The module that defines the finder's class, or the hook function.
    owner = entry if type(entry) is _FunctionType or issubclass(type(entry), type) else type(entry)
    name = owner.__dict__.get('__module__') if issubclass(type(owner), type) else owner.__module__
    module = _modules.get(name) if type(name) is str else None
    return issubclass(type(module), _ModuleType) and _is_library_module(module)


# A call's directories keep their finders for the next calls, which mostly
# search the same directories again, but only so many: a host that calls
# scripts from ever new directories must not grow the process.
_CALL_FINDERS = 16
_FileFinder = machinery.FileFinder
_time = __import__('time').time


_importer_cache_version = None
_kept_call_keys = []


def _bound_importer_cache():
    # The usual call finds every directory it searches already cached, and
    # leaves the cache as the last call's end did. The directories of
    # _kept_call_keys changed within the last two seconds are read again
    # after this, by the host's step.
    global _importer_cache_version, _kept_call_keys
    if _importer_cache_version is None or _dict_version(_importer_cache) != _importer_cache_version:
        _kept_call_keys = _trim_importer_cache()
        _importer_cache_version = _dict_version(_importer_cache)


def _trim_importer_cache():
    # Returns the keys of the call's directories that keep their finders.
    call_keys = []
    for key in list(_importer_cache):
        start = _start_importer_cache.get(key, _MISSING)
        if start is not _MISSING:
            if _importer_cache.get(key) is not start:
                _importer_cache[key] = start
        elif key not in _LIBRARY:
            call_keys.append(key)
    kept = []
    for number, key in enumerate(call_keys):
        finder = _importer_cache.get(key)
        if (number < len(call_keys) - _CALL_FINDERS or type(key) is not str
                or not key.startswith(_sep) or type(finder) is not _FileFinder):
            # A relative entry depends on the current directory, which a
            # script may change.
            _importer_cache.pop(key, None)
        else:
            kept.append(key)
    return kept


_builtins_version = None


def _put_back_builtins():
    global _builtins_version
    if _builtins_version is None or _dict_version(_builtins) != _builtins_version:
        _restore_builtins()
        _builtins_version = _dict_version(_builtins)


def _restore_builtins():
    try:
        unchanged = (len(_builtins) == len(_start_builtins)
                     and _starts_with(_builtins, _start_builtins))
    except BaseException:  # another thread of the call changed them
        unchanged = False
    if unchanged:
        return
    for name in list(_builtins):
        if name not in _start_builtins:
            _builtins.pop(name, None)
    _builtins.update(_start_builtins)


def _flush(stream):
    try:
        stream.flush()
    except BaseException:
        pass


def _reopened(index, closed):
    # The interpreter's own stream on the same descriptor, made again: the
    # standard streams never close their descriptors.
    buffered = _io_open(index, 'rb' if index == 0 else 'wb', closefd=False)
    buffered.raw.name = '<%s>' % _STREAM_NAMES[index]
    return _TextIOWrapper(buffered, encoding=closed.encoding, errors=closed.errors,
                          line_buffering=closed.line_buffering,
                          write_through=closed.write_through)


def _put_back_streams():
    # After the host's flush of what the call printed.
    for index, name in enumerate(_STREAM_NAMES):
        stream = _start_streams[index]
        try:
            if stream is not None and stream.closed:
                stream = _reopened(index, stream)
                if _sys.get('__%s__' % name) is _start_streams[index]:
                    _sys['__%s__' % name] = stream
                _start_streams[index] = stream
        except BaseException:
            pass
        _put_back_stream_state(stream, _start_stream_states[index])
        if _sys.get(name) is not stream:
            _sys[name] = stream


def _put_back_stream_state(stream, start):
    if stream is None or start is None:
        return
    attributes, encoding, errors, line_buffering, write_through = start
    try:
        instance = stream.__dict__
        if instance != attributes:
            instance.clear()
            instance.update(attributes)
        if (stream.encoding != encoding or stream.errors != errors
                or stream.line_buffering != line_buffering
                or stream.write_through != write_through):
            stream.reconfigure(encoding=encoding, errors=errors,
                               line_buffering=line_buffering,
                               write_through=write_through)
    except BaseException:
        pass


def _put_back_hooks_and_limits():
    for name, hook in _start_hooks:
        if _sys.get(name) is not hook:
            _sys[name] = hook
    if _getrecursionlimit() != _start_recursion_limit:
        _setrecursionlimit(_start_recursion_limit)
    for getter, setter, start in _start_settings:
        try:
            if getter() != start:
                setter(start)
        except BaseException:
            pass
    if _gettrace() is not None:
        _settrace(None)
    if _getprofile() is not None:
        _setprofile(None)
    if _gc_isenabled() != _start_gc_enabled:
        (_gc_enable if _start_gc_enabled else _gc_disable)()
    if _gc_get_threshold() != _start_gc_threshold:
        _gc_set_threshold(*_start_gc_threshold)


def _put_back_warning_filters():
    warnings = _modules.get('warnings')
    if warnings is not None and issubclass(type(warnings), _ModuleType):
        names = _module_dict(warnings)
        if names.get('filters') is not _filters:
            names['filters'] = _filters
    if not _same_items(_filters, _start_filters):
        _filters[:] = _start_filters
        _filters_mutated()


# ---- modules ---------------------------------------------------------------

# Top-level packages of the programmer tree that hold an extension module.
# An extension cannot be unloaded, and many refuse a second initialization
# in one process, so such a package stays loaded, whole, from its first call.
_pinned_packages = set()


def _origins(names):
    # The files and directories a module's namespace says it came from.
    origins = []
    file = names.get('__file__')
    if type(file) is str:
        origins.append(file)
    search = names.get('__path__')
    if type(search) is list:
        origins += [entry for entry in search if type(entry) is str]
    elif _NamespacePath is not None and type(search) is _NamespacePath:
        origins += [entry for entry in list(search._path) if type(entry) is str]
    return origins


def _is_library_module(module):
    names = _module_dict(module)
    return _from_library(names, _origins(names))


def _from_library(names, origins):
    loader = names.get('__loader__')
    if loader is _BuiltinImporter or loader is _FrozenImporter:
        return True
    if not origins:
        return False
    for origin in origins:
        if not _in_library(origin):
            return False
    return True


def _put_back_modules(entries):
    # What the call replaced goes back, what it removed comes back, and
    # what it brought goes unless it came from the library. The usual call
    # only added modules, at the end of the dict, which keeps its order:
    # the entries before them are then the call's first ones, unchanged.
    # Every call runs this, for its script's module: the usual module's way
    # through the loop is kept short.
    try:
        brought = _added_keys(_modules, entries)
    except BaseException:  # another thread of the call changed the dict
        brought = None
    if brought is None:
        before = dict(zip(entries[0::2], entries[1::2]))
        _put_back_replaced_and_removed(before)
        brought = list(_modules.keys() - before.keys())
    for name in brought:
        if type(name) is not str:
            _modules.pop(name, None)
            continue
        top = name.partition('.')[0]
        module = _modules.get(name)
        if issubclass(type(module), _ModuleType):
            names = _module_dict(module)
            origins = _origins(names)
            # A module with no file of its own under a library package is one
            # that package made (six.moves): it goes and stays with its package.
            if _from_library(names, origins) or (not origins and _parent_is_library(name)):
                continue
            file = names.get('__file__')
            if type(file) is str and file.endswith(_EXTENSION_SUFFIXES):
                _pinned_packages.add(top)
        if top not in _pinned_packages:
            _modules.pop(name, None)


def _parent_is_library(name):
    parent = _modules.get(name.rpartition('.')[0])
    return issubclass(type(parent), _ModuleType) and _is_library_module(parent)


def _put_back_replaced_and_removed(before):
    for name, module in list(before.items()):
        if _modules.get(name, _MISSING) is not module:
            _modules[name] = module


# The names of every __main__ the host makes.
_MAIN_NAMES = {'__builtins__': builtins, '__loader__': None, '__spec__': None,
               '__package__': None}


# ---- exit functions --------------------------------------------------------

# The library's own exit functions (weakref.finalize's, logging's,
# multiprocessing's) belong to the process: they run when the interpreter
# shuts down. Those a call's code registers run at the end of that call.
_register_at_exit = atexit.register
_unregister_at_exit = atexit.unregister
_call_exit_functions = []


def _registered_by_library():
    try:
        filename = _getframe(2).f_code.co_filename
    except ValueError:
        return True  # registered from C with no Python caller
    return type(filename) is str and (filename.startswith('<frozen ') or _in_library(filename))


def register(func, *args, **kwargs):
    """Register a function to be executed upon normal program termination

    A function that a script of this call registers runs when the call ends.
    """
    if not callable(func):
        raise TypeError('the first argument must be callable')
    if _registered_by_library():
        _register_at_exit(func, *args, **kwargs)
    else:
        _call_exit_functions.append((func, args, kwargs))
    return func


def unregister(func):
    """Unregister an exit function which was previously registered using
    atexit.register"""
    _unregister_at_exit(func)
    _call_exit_functions[:] = [entry for entry in _call_exit_functions if entry[0] != func]


register.__module__ = unregister.__module__ = 'atexit'
_atexit = _module_dict(atexit)
_atexit['register'] = register
_atexit['unregister'] = unregister


def _run_call_exit_functions():
    if _atexit.get('register') is not register:
        _atexit['register'] = register
    if _atexit.get('unregister') is not unregister:
        _atexit['unregister'] = unregister
    while _call_exit_functions:
        func, args, kwargs = _call_exit_functions.pop()
        try:
            func(*args, **kwargs)
        except SystemExit:
            pass
        except BaseException as error:
            _report_exit_function_error(func, error)


def _report_exit_function_error(func, error):
    try:
        stderr = _start_streams[2]
        stderr.write('Exception ignored in atexit callback: %s\n' % repr(func))
        _excepthook(type(error), error, error.__traceback__)
        _flush(stderr)
    except BaseException:
        pass


# ---- the calls ---------------------------------------------------------------

# What sys.modules held as the call began, as _entries gives it: the host
# takes it at each call's beginning.
_modules_before_call = ()


def _put_environment_changes(changes):
    # `changes` bring os.environ to the process environment: (name, value)
    # byte pairs, a value of None removing the name. The host puts them into
    # os.environ's dict of bytes itself where it can.
    for key, value in changes:
        key = _encodekey(_fsdecode(key))
        if value is None:
            _environ_data.pop(key, None)
        else:
            _environ_data[key] = _encodevalue(_fsdecode(value))


def _threads_started_here_are_waited_for():
    # threading takes a thread it did not start, other than the one that
    # imported it, for a daemon, and a thread inherits that: every thread a
    # script started from the host's calling thread would be left unfinished
    # at exit. A script's threads are waited for, as under python3.
    threading = _modules.get('threading')
    if threading is None:
        return
    try:
        current = threading.current_thread()
        if type(current) is threading._DummyThread:
            current._daemonic = False
    except BaseException:
        pass


def _put_back_call_modules():
    _put_back_modules(_modules_before_call)


# In this order: the exit functions while the call's modules are still
# there, then what they and the call changed; builtins first, for the later
# steps' own use of them; a new __main__ last, once its modules are gone.
# A string names a step of the host's.
_END_STEPS = (_run_call_exit_functions, _put_back_builtins, 'flush_call_output',
              _put_back_streams, 'put_back_search_path_and_argv', _put_back_sys_objects,
              _put_back_call_modules, _bound_importer_cache, 'reread_recent_directories',
              _put_back_hooks_and_limits, _put_back_warning_filters, 'install_main_for_next_call')


def _run_step(step):
    # One step a script broke leaves the others working.
    try:
        step()
    except BaseException as error:
        _report_reset_error(error)


def _report_reset_error(error):
    try:
        stderr = _start_streams[2]
        stderr.write('lyr_python: the interpreter reset failed: %s\n' % repr(error))
        _flush(stderr)
    except BaseException:
        pass


def before_shutdown():
    # threading takes the thread that first imported it for the main
    # thread. When that was a call on another thread (one that may have
    # ended, and whose identity a later thread may reuse), its shut-down
    # would wait for a lock only that thread releases, or fail an assertion
    # and not wait for the threads a call left running. The thread that
    # shuts the interpreter down becomes threading's main thread instead.
    threading = _modules.get('threading')
    if threading is None:
        return
    try:
        main = threading._main_thread
        lock = main._tstate_lock
        if main.ident == threading.get_ident() and lock is not None and lock.locked():
            return
        with threading._shutdown_locks_lock:
            threading._shutdown_locks.discard(lock)
        main._is_stopped = True
        main._tstate_lock = None
        if threading._active.get(main.ident) is main:
            threading._active.pop(main.ident)
        threading._main_thread = threading._MainThread()
    except AttributeError:
        pass
