// The resident interpreter's reset, seen from the host: what a call does to
// the interpreter stays in that call, in the process that really runs it
// (the reset's own cases, one by one, are in test_resident_reset.py).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "host/py_ref.h"
#include "host/resident_reset.h"
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace lyr_test;

namespace {

std::optional<std::string> modify(const fs::path& script, const std::string& function) {
    const std::string input = "input";
    std::uint32_t size = 0;
    unsigned char* out = LYR_PYTHON_MGR::modify_bitstream(
        reinterpret_cast<const unsigned char*>(input.data()),
        static_cast<std::uint32_t>(input.size()), size, script.string(), function, {});
    if (!out) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(out), size);
    delete[] out;
    return text;
}

class ResidentReset : public ::testing::Test {
protected:
    ScopedEnv lifetime{"LYR_PYTHON_INTERPRETER", "resident"};
    ProgrammerTree tree;
};

// ---- no statement breaks the calls after it ----------------------------------

const char* const HOSTILE_STATEMENTS[] = {
    "import sys; sys.path = tuple(sys.path)",
    "import sys; sys.modules.clear()",
    "import sys, json; sys.modules['__main__'] = json",
    "import builtins; builtins.__import__ = None",
    "import sys; sys.stdout.close()",
    "import sys; del sys.stdout",
    "import os; os.path.normpath = None",
};

TEST_F(ResidentReset, NoStatementBreaksTheCallsAfterIt) {
    const fs::path script = tree.script(
        tree.root() / "scripts/normal.py",
        "import sys\n"
        "def work(data):\n"
        "    print('printed')\n"
        "    grown = len([p for p in sys.path if p.endswith('/scripts')])\n"
        "    return bytearray(b'works, script directory %d time(s) on the path' % grown)\n");
    for (const char* statement : HOSTILE_STATEMENTS) {
        SCOPED_TRACE(statement);
        EXPECT_TRUE(run_command(statement));
        for (int call = 0; call < 2; ++call) {
            EXPECT_EQ(modify(script, "work"), "works, script directory 1 time(s) on the path");
            // A statement's __main__ holds only what the search-path set-up
            // gives it, and what the statement sets.
            EXPECT_TRUE(run_command("x = 1\nnames = sorted(k for k in globals() if k[0] != '_')\n"
                                    "assert names == ['os', 'sys', 'x'], names"));
        }
    }
}

// A statement that only imported modules leaves a __main__ the next call may
// use again, once those names are gone; one whose names or module anything
// still holds is left to its holder. Each case's statement imports modules
// only; `next`, the next call, and `check`, some calls later, fail if the
// calls after the statement shared its __main__.
struct HELD_MAIN_CASE {
    const char* name;
    const char* statement;
    const char* next;
    const char* check;
};

constexpr const char* NO_JSON = "assert 'json' not in globals(), sorted(globals())";

const HELD_MAIN_CASE HELD_MAIN_CASES[] = {
    {"held by nothing", "import json, csv", NO_JSON,
     "assert 'csv' not in globals(), sorted(globals())"},
    {"the module kept by a library module",
     "import sys, json; json.held_main = sys.modules['__main__']", NO_JSON,
     "import json; assert not hasattr(json.held_main, 'later'), sorted(vars(json.held_main))"},
    {"the module weakly referenced by a library module",
     "import sys, json, weakref; json.weak_main = weakref.ref(sys.modules['__main__'])",
     "import sys, json; assert json.weak_main() is not sys.modules['__main__']", "pass"},
    // The thread's function looks `json` up in the statement's names after
    // the next calls have run: it is still there.
    {"its names used by a thread still running",
     "import threading, time, json\n"
     "threading.Thread(target=lambda: (time.sleep(0.3), json.dumps(1),\n"
     "                                 setattr(threading, 'lyr_seen', 1))).start()",
     NO_JSON,
     "import threading, time\n"
     "for _ in range(200):\n"
     "    if hasattr(threading, 'lyr_seen'): break\n"
     "    time.sleep(0.025)\n"
     "assert threading.lyr_seen"},
};

TEST_F(ResidentReset, AMainAnythingStillHoldsIsNotTheNextCalls) {
    for (const HELD_MAIN_CASE& c : HELD_MAIN_CASES) {
        SCOPED_TRACE(c.name);
        StderrCapture err;
        ASSERT_TRUE(run_command("pass"));  // the statement's __main__ is one the reset made
        ASSERT_TRUE(run_command(c.statement));
        EXPECT_TRUE(run_command(c.next));
        EXPECT_TRUE(run_command("later = 1"));
        EXPECT_TRUE(run_command("assert 'later' not in globals()"));
        EXPECT_TRUE(run_command(c.check));
        EXPECT_EQ(err.text(), "");
    }
}

// An import function the host put into builtins between calls is the one
// a call's script is imported with, as PyImport_Import would have it; the
// reset then takes it out at the call's end, as any change to builtins.
TEST_F(ResidentReset, AnImportFunctionTheHostInstalledImportsTheScript) {
    tree.common_function("def query_opn_name(name):\n    return 7\n");
    ASSERT_EQ(LYR_PYTHON_MGR::query_opn_name("x"), 7u);  // the interpreter is up between calls
    const char* const install =
        "import builtins\n"
        "seen = []\n"
        "own = builtins.__import__\n"
        "def hook(name, *rest, **named):\n"
        "    seen.append(name)\n"
        "    return own(name, *rest, **named)\n"
        "builtins.__import__ = hook\n";
    PyGILState_STATE gil = PyGILState_Ensure();
    PY_REF names = PY_REF::steal(PyDict_New());
    PyDict_SetItemString(names.get(), "__builtins__", PyEval_GetBuiltins());
    PY_REF ran = PY_REF::steal(PyRun_String(install, Py_file_input, names.get(), names.get()));
    PyGILState_Release(gil);
    ASSERT_TRUE(ran);

    EXPECT_EQ(LYR_PYTHON_MGR::query_opn_name("x"), 7u);

    gil = PyGILState_Ensure();
    PY_REF seen = PY_REF::steal(
        PyRun_String("'lyr_python_common_function' in seen and builtins.__import__ is own",
                     Py_eval_input, names.get(), names.get()));
    const bool imported_through_hook = seen.get() == Py_True;
    if (!seen) PyErr_Print();
    names.reset();
    PyGILState_Release(gil);
    EXPECT_TRUE(imported_through_hook);
}

// A standard module a script broke stays broken (the reset leaves library
// modules alone); the search-path set-up that needs it fails with the text
// and the one printed Python error it always had.
TEST_F(ResidentReset, ASetUpStepThatCannotRunFailsAsItsStatementDoes) {
    ASSERT_TRUE(run_command("import os; os.environ = None"));
    {
        StderrCapture err;
        EXPECT_INTERNAL_ERROR(run_command("pass"), "py_eval(setting.c_str())");
        const std::string text = err.text();
        EXPECT_NE(text.find("TypeError: 'NoneType' object does not support item assignment"),
                  std::string::npos) << text;
        EXPECT_EQ(text.find("Traceback"), text.rfind("Traceback")) << text;
    }
    end_resident_interpreter();
    EXPECT_TRUE(run_command("import os; assert os.environ['LYR_PYTHON_BIN_DIR']"));
}

// ---- a change in place is seen after calls that changed nothing ---------------
// The host checks each step's objects itself and runs a step only when its
// check finds a difference. Each statement changes one thing in place, the
// same names and sizes kept, right after calls that changed nothing: what a
// later statement observes is what it observed before.
struct CHANGE_IN_PLACE {
    const char* statement;
    const char* observed;
};

const CHANGE_IN_PLACE CHANGES_IN_PLACE[] = {
    {"import builtins; builtins.abs = round", "abs(-1.5)"},
    {"import sys; sys.stdout.reconfigure(errors='replace')", "sys.stdout.errors"},
    {"import sys; sys.stdout.reconfigure(line_buffering=not sys.stdout.line_buffering)",
     "sys.stdout.line_buffering"},
    {"import sys; sys.stderr.reconfigure(write_through=not sys.stderr.write_through)",
     "sys.stderr.write_through"},
    {"import sys; sys.meta_path.reverse()", "[type(f).__name__ for f in sys.meta_path]"},
    {"import sys; sys.modules['os'] = sys", "__import__('os').__name__"},
    {"import sys; sys.setswitchinterval(0.5)", "sys.getswitchinterval()"},
    // A debug build of CPython starts with no filters: one is added there.
    {"import warnings; warnings.filters[:] = [('error',) + f[1:] for f in warnings.filters] or "
     "[('error', None, Warning, None, 0)]",
     "[f[0] for f in __import__('warnings').filters]"},
    {"import sys; k = next(iter(sys.path_importer_cache)); sys.path_importer_cache[k] = 1",
     "sorted(type(v).__name__ for v in sys.path_importer_cache.values())"},
};

std::string observed(const fs::path& file, const char* expression) {
    const std::string statement = "import sys\nwith open(" + std::string("r'") + file.string() +
                                  "', 'w') as f: f.write(repr(" + expression + "))";
    if (!run_command(statement.c_str())) return "(the observing statement failed)";
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(ResidentReset, AChangeInPlaceIsPutBackAfterCallsThatChangedNothing) {
    const fs::path file = tree.root() / "observed.txt";
    for (const CHANGE_IN_PLACE& change : CHANGES_IN_PLACE) {
        SCOPED_TRACE(change.statement);
        const std::string before = observed(file, change.observed);
        EXPECT_TRUE(run_command("pass"));
        EXPECT_TRUE(run_command(change.statement));
        EXPECT_EQ(observed(file, change.observed), before);
    }
}

// ---- the fast paths leave what the steps leave -----------------------------
// The host first asks its check of a step whether there is anything to do, and
// reuses the __main__ and the snapshot of sys.modules it made. Every statement
// of the tables above, run one after the other with those fast paths and
// without them (every step then runs at every call), must leave the same
// state, read whole at the next call's beginning.
const char* const STATE =
    "(lambda gc, b, w: [sorted(vars(sys)), repr(sys.path), repr(sys.argv),\n"
    "  [type(f).__qualname__ for f in sys.meta_path],\n"
    "  [getattr(h, '__qualname__', type(h).__qualname__) for h in sys.path_hooks],\n"
    "  sorted(map(repr, sys.modules)),\n"
    "  sorted((repr(k), type(v).__qualname__) for k, v in sys.path_importer_cache.items()),\n"
    "  sorted((n, getattr(v, '__qualname__', type(v).__qualname__)) for n, v in vars(b).items()),\n"
    "  [(s.closed, s.encoding, s.errors, s.line_buffering, s.write_through, sorted(vars(s)))\n"
    "   for s in (sys.stdin, sys.stdout, sys.stderr)],\n"
    "  [sys.getrecursionlimit(), sys.getswitchinterval(), gc.isenabled(), gc.get_threshold(),\n"
    "   sys.gettrace(), sys.getprofile(), repr(sys.excepthook)],\n"
    "  repr(w.filters), sorted(globals())])\n"
    "(__import__('gc'), __import__('builtins'), __import__('warnings'))";

std::vector<std::string> states_after_each(const std::vector<std::string>& statements,
                                           const fs::path& file, bool fast_paths) {
    end_resident_interpreter();
    ozk_py::use_resident_reset_fast_paths(fast_paths);
    std::vector<std::string> states;
    for (const std::string& statement : statements) {
        run_command(statement.c_str());
        states.push_back(observed(file, STATE));
    }
    end_resident_interpreter();
    ozk_py::use_resident_reset_fast_paths(true);
    return states;
}

TEST_F(ResidentReset, TheFastPathsLeaveWhatTheStepsLeave) {
    std::vector<std::string> statements;
    for (const char* statement : HOSTILE_STATEMENTS) statements.insert(statements.end(), {statement, "pass"});
    for (const CHANGE_IN_PLACE& change : CHANGES_IN_PLACE) statements.push_back(change.statement);
    for (const HELD_MAIN_CASE& c : HELD_MAIN_CASES)
        statements.insert(statements.end(), {c.statement, c.next, "later = 1", c.check});
    const fs::path file = tree.root() / "state.txt";
    StderrCapture err;
    const std::vector<std::string> fast = states_after_each(statements, file, true);
    const std::vector<std::string> slow = states_after_each(statements, file, false);
    ASSERT_EQ(fast.size(), slow.size());
    for (std::size_t i = 0; i < fast.size(); ++i)
        EXPECT_EQ(fast[i], slow[i]) << "after: " << statements[i];
}

// ---- the next call runs what is on disk ---------------------------------------

TEST_F(ResidentReset, AModuleHiddenByItsCallNeverAnswersForAnotherScript) {
    const char* const module = "def work(data):\n    return bytearray(WHO)\n";
    // a's script takes its own directory off the search path before it returns.
    const fs::path a = tree.script(tree.root() / "a/same.py",
                                   std::string("import sys, os\nWHO = b'a'\n"
                                               "sys.path[:] = [p for p in sys.path "
                                               "if not p.endswith('/a')]\n") + module);
    const fs::path b = tree.script(tree.root() / "b/same.py", std::string("WHO = b'b'\n") + module);
    EXPECT_EQ(modify(a, "work"), "a");
    EXPECT_EQ(modify(b, "work"), "b");
}

// An extension that, like PyO3's, refuses a second initialization in one
// process, shipped in a package of the tree.
const std::string NATIVE_SOURCE =
    read_text(LYR_TEST_SOURCE_DIR "/tests/support/once_only_extension.c");

// Builds _native.c into `directory` as the extension module _native.
void build_native(ProgrammerTree& tree, const fs::path& directory) {
    const fs::path source = tree.write(directory / "_native.c", NATIVE_SOURCE);
    const std::string include = run_python3(
        "import sysconfig; print(sysconfig.get_paths()['include'], end='')");
    const std::string suffix = run_python3(
        "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'), end='')");
    const std::string compile = "cc -shared -fPIC -I'" + include + "' '" + source.string() +
                                "' -o '" + (directory / ("_native" + suffix)).string() + "'";
    ASSERT_EQ(std::system(compile.c_str()), 0) << compile;
}

TEST_F(ResidentReset, ATreePackageWithAnExtensionWorksOnEveryCall) {
    const fs::path package = tree.common() / "python/extpkg";
    tree.write(package / "__init__.py", "from extpkg._native import answer\n");
    ASSERT_NO_FATAL_FAILURE(build_native(tree, package));
    const fs::path script = tree.script(
        tree.root() / "scripts/uses_native.py",
        "import extpkg\ndef work(data):\n    return bytearray(b'%d' % extpkg.answer())\n");
    for (int call = 0; call < 3; ++call) EXPECT_EQ(modify(script, "work"), "42") << call;
}

// The same extension as a top-level module of the tree, beside the scripts'
// own modules, which the reset drops after every call.
TEST_F(ResidentReset, ATopLevelExtensionOfTheTreeWorksOnEveryCall) {
    ASSERT_NO_FATAL_FAILURE(build_native(tree, tree.common() / "python"));
    const fs::path script = tree.script(
        tree.root() / "scripts/uses_top_level_native.py",
        "import _native\ndef work(data):\n    return bytearray(b'%d' % _native.answer())\n");
    for (int call = 0; call < 3; ++call) EXPECT_EQ(modify(script, "work"), "42") << call;
}

// The finder of a call's directory is not kept: a script written beside
// the last one right after its call is found.
TEST_F(ResidentReset, AScriptNewInADirectoryJustUsedIsFound) {
    const fs::path first = tree.script(tree.root() / "scripts/first.py",
                                       "def work(data):\n    return bytearray(b'first')\n");
    EXPECT_EQ(modify(first, "work"), "first");
    const fs::path second = tree.script(tree.root() / "scripts/second.py",
                                        "def work(data):\n    return bytearray(b'second')\n");
    EXPECT_EQ(modify(second, "work"), "second");
}

// ---- bounded caches ----------------------------------------------------------

long resident_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

TEST_F(ResidentReset, CallsFromEverNewDirectoriesDoNotGrowTheProcess) {
    const std::string source = "def work(data):\n    return bytearray(b'ok')\n";
    auto call_in = [&](int number) {
        const fs::path script =
            tree.write(tree.root() / "many" / std::to_string(number) / "work.py", source);
        return modify(script, "work") == "ok";
    };
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(call_in(i));
    const long before = resident_kb();
    for (int i = 300; i < 4300; ++i) ASSERT_TRUE(call_in(i));
    EXPECT_LT(resident_kb() - before, 2048) << "kB grown over 4,000 calls";
}

// ---- threads and exit hooks at the host's exit -------------------------------

struct EXITED {
    int status;
    std::string err;
};

/// Runs `calls` in a forked child that then leaves through exit(), as a
/// host's main() returns: the resident interpreter is shut down there.
EXITED exit_after(const std::function<void()>& calls) {
    end_resident_interpreter();
    char pattern[] = "/tmp/lyr_reset_err_XXXXXX";
    const int err = mkstemp(pattern);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        dup2(err, 2);
        calls();
        std::exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(err);
    EXITED result{status, read_text(pattern)};
    unlink(pattern);
    return result;
}

// The first call runs on a host thread that has ended by the time the host
// exits; threads that calls left running still finish their work, and a
// thread started by a statement keeps the statement's names.
TEST_F(ResidentReset, ThreadsACallLeftRunningFinishBeforeTheHostExits) {
    const std::string work = tree.work().string();
    const std::string first = "import threading, time\n"
                              "def later():\n"
                              "    time.sleep(0.3)\n"
                              "    open('" + work + "/from_first', 'w').write('done')\n"
                              "threading.Thread(target=later).start()\n";
    const std::string second = "import threading, time\n"
                               "WORD = 'names kept'\n"
                               "def later():\n"
                               "    time.sleep(0.3)\n"
                               "    open('" + work + "/from_second', 'w').write(WORD)\n"
                               "threading.Thread(target=later).start()\n";
    const EXITED exited = exit_after([&] {
        std::thread([&] { run_command(first.c_str()); }).join();
        run_command(second.c_str());
        run_command("pass");
    });
    EXPECT_TRUE(WIFEXITED(exited.status) && WEXITSTATUS(exited.status) == 0) << exited.status;
    EXPECT_EQ(exited.err.find("Error"), std::string::npos) << exited.err;
    EXPECT_EQ(read_text(tree.work() / "from_first"), "done");
    EXPECT_EQ(read_text(tree.work() / "from_second"), "names kept") << exited.err;
}

TEST_F(ResidentReset, TheLibrarysExitHooksRunWhenTheHostExits) {
    const std::string work = tree.work().string();
    const std::string log = "import logging\n"
                            "h = logging.FileHandler('" + work + "/log', mode='w', delay=True)\n"
                            "logging.getLogger('t').addHandler(h)\n"
                            "logging.getLogger('t').warning('one')\n";
    const std::string temporary = "import tempfile\n"
                                  "t = tempfile.TemporaryDirectory()\n"
                                  "open('" + work + "/temporary', 'w').write(t.name)\n";
    const EXITED exited = exit_after([&] {
        run_command(log.c_str());
        run_command("import logging; logging.getLogger('t').warning('two')");
        run_command("import tempfile; tempfile.TemporaryDirectory()");
        run_command(temporary.c_str());  // left in __main__, removed at the latest at exit
    });
    EXPECT_TRUE(WIFEXITED(exited.status) && WEXITSTATUS(exited.status) == 0) << exited.err;
    EXPECT_EQ(read_text(tree.work() / "log"), "one\ntwo\n");
    EXPECT_FALSE(fs::exists(read_text(tree.work() / "temporary")));
}

}  // namespace
