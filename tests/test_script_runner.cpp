// run_python_file: command mode, script mode through the catalogue or a
// file, what the script sees, the printed texts, the failure reports, and
// the caller's argv[0] put back on every path.
#include "host/ozk_py.h"
#include "host/ozk_thr.h"
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

#include <fstream>
#include <sstream>

using namespace lyr_test;

namespace {

// Outcome of one run. Both parts are copied out, so a test can compare them after the capture of
// standard error has ended.
struct RUN {
    bool result;
    std::string text;  // standard error
};

// The separator goes in front of each item but the first, so {"a", "b"} gives a, \x1f, b, and an
// empty list gives an empty string. Tests nest it: \x1f inside a group, \x1e between groups.
std::string joined(const std::vector<std::string>& items, const char* separator = "\x1f") {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
    return out;
}

// Compared as a whole, so the indentation and the final newline count too.
const std::string NO_ARGUMENT_TEXT =
    "Error: No argument is specified.\n"
    "     1) If you want to execute a script, there must be at least one argument specified as "
    "python file script\n"
    "     2) If you want to run in command mode, first argument must be \"-c\", followed by "
    "command(s)\n";

// GoogleTest builds a new fixture for each test, so files that one test installs are not in the
// tree of the next. Scripts and commands write to relative names that are read back below
// tree.work(), which must therefore be the current directory.
class Runner : public ::testing::Test {
protected:
    ProgrammerTree tree;

    // Runs the command line and checks that argv[0] is the caller's again.
    RUN run(std::vector<const char*> argv, int argc = -100) {
        // -100 stands for "count the vector", which leaves 0 and -1 free as real argument counts.
        if (argc == -100) argc = static_cast<int>(argv.size());
        // The copy holds the pointers, not the texts. The comparison after the call is by address,
        // so even an equal string at another address in argv[0] would fail it.
        const std::vector<const char*> before = argv;
        StderrCapture err;
        RUN out;
        out.result = LYR_PYTHON_MGR::run_python_file(argc, argv.empty() ? nullptr : argv.data());
        out.text = err.text();
        EXPECT_EQ(argv, before) << "the command line was not put back";
        // Checked after each run, so a call that leaves the interpreter active or a thread counted
        // fails here and not in some later test.
        EXPECT_FALSE(py_is_active());
        EXPECT_EQ(thr_thread_count(), 0u);
        return out;
    }

    // A script that writes what it sees to `seen` in the current directory:
    // sys.argv, __name__ and the first five search-path entries.
    static std::string probe_source() {
        // The doubled backslashes leave the escapes for Python to read. Three groups come out,
        // split by \x1e: the arguments, __name__ and the path. Five path entries are the script's
        // own directory plus the four of standard_path(). With surrogateescape, argument bytes
        // that are not valid UTF-8 can still be written.
        return "import sys\n"
               "with open('seen', 'w', encoding='utf-8', errors='surrogateescape') as out:\n"
               "    out.write('\\x1e'.join(['\\x1f'.join(sys.argv), __name__,\n"
               "                            '\\x1f'.join(sys.path[:5])]))\n";
    }
    std::string seen() const { return read_text(tree.work() / "seen"); }
    // The order is part of the check: the unshipped source directory comes first, then the three
    // common ones.
    std::string standard_path() const {
        const std::string common = tree.common().string();
        return joined({tree.unshipped().string() + "/python/source", common + "/python/hsm_managers",
                       common + "/python/source", common + "/python"});
    }
};

TEST_F(Runner, NoArgumentIsPrintedAndAnsweredFalse) {
    // These calls bypass run(), which cannot pass a null array with a count of 1. The first two
    // cases use a good name, so the count alone must refuse them. In {2, null_first} the array has
    // one element, so the call has to stop at the null entry without reading a second.
    const char* line[] = {"tool.py"};
    const char* null_first[] = {nullptr};
    const std::pair<int, const char**> cases[] = {
        {0, line}, {-1, line}, {1, nullptr}, {1, null_first}, {2, null_first}};
    for (const auto& [argc, argv] : cases) {
        StderrCapture err;
        EXPECT_FALSE(LYR_PYTHON_MGR::run_python_file(argc, argv)) << argc;
        EXPECT_EQ(err.text(), NO_ARGUMENT_TEXT) << argc;
    }
    EXPECT_STREQ(line[0], "tool.py");
    EXPECT_EQ(null_first[0], nullptr);
}

TEST_F(Runner, CommandLineProblemsArePrintedAndAnsweredFalse) {
    // Both files are installed so that ccert_signer.py and resign_image.pyc below fail because of
    // their names and not because the files are missing.
    tree.script("unshipped/python/ccert_signer.pyc", "x = 1\n");
    tree.script("unshipped/python/rom_ext_signer.pyc", "x = 1\n");
    const std::string first_argument =
        " must be Programmer default Python script name without extension or Python script "
        "with extension of .py or .pyc\n";
    // An unsuitable extension is reported before existence matters: tool.txt is absent too, yet
    // gets the extension text. In dir.d/absent the dot belongs to the directory, so the name
    // counts as having no extension. The name %s.%d must come out literally, not be used as a
    // format.
    const struct {
        std::vector<const char*> line;
        std::string text;
    } cases[] = {
        {{"-c"}, "Error: This is command mode, command(s) must be specified\n"},
        {{"tool.txt", "a"}, "Error: First argument tool.txt" + first_argument},
        {{"dir/tool.pyw"}, "Error: First argument dir/tool.pyw" + first_argument},
        {{"tool."}, "Error: First argument tool." + first_argument},
        {{"%s.%d"}, "Error: First argument %s.%d" + first_argument},
        {{"absent_tool"}, "Error: Python script absent_tool doest not exist\n"},
        {{"absent.py", "x"}, "Error: Python script absent.py doest not exist\n"},
        {{"dir.d/absent"}, "Error: Python script dir.d/absent doest not exist\n"},
        {{"-C", "print(1)"}, "Error: Python script -C doest not exist\n"},
        // Catalogue file names are compared exactly, extension included.
        {{"ccert_signer.py"}, "Error: Python script ccert_signer.py doest not exist\n"},
        {{"resign_image.pyc"}, "Error: Python script resign_image.pyc doest not exist\n"},
    };
    for (const auto& c : cases) {
        const RUN out = run(c.line);
        EXPECT_FALSE(out.result) << c.line[0];
        EXPECT_EQ(out.text, c.text) << c.line[0];
    }
}

TEST_F(Runner, CommandModeRunsOnlyTheFirstStatementWithTheStandardPath) {
    // The module lies only in a standard directory, so importing it by name works only if command
    // mode sets up the search path.
    tree.write("common/python/source/lyr_probe_std.py", "WHERE = 'standard'\n");
    RUN out = run({"-c", "open('ran_1', 'w').close()", "open('ran_2', 'w').close()"});
    EXPECT_TRUE(out.result);
    EXPECT_EQ(out.text, "");
    EXPECT_TRUE(fs::exists(tree.work() / "ran_1"));
    EXPECT_FALSE(fs::exists(tree.work() / "ran_2"));

    // Only four entries are taken: an extra directory in front would push the last standard one
    // out and break the comparison.
    out = run({"-c",
               "import sys, lyr_probe_std\n"
               "open('seen', 'w').write(lyr_probe_std.WHERE + '\\x1e' + '\\x1f'.join(sys.path[:4]))"});
    EXPECT_TRUE(out.result);
    // No script directory goes in front of the standard directories.
    EXPECT_EQ(seen(), "standard\x1e" + standard_path());
}

TEST_F(Runner, AFailingStatementIsFalseAndPostsNothing) {
    const RUN out = run({"-c", "raise ValueError('bad statement')"});
    EXPECT_FALSE(out.result);
    // Only the last line of the traceback is looked for, so the test does not depend on how the
    // frames above it are printed.
    EXPECT_NE(out.text.find("ValueError: bad statement\n"), std::string::npos) << out.text;
    EXPECT_EQ(error_lines(out.text), std::vector<std::string>{});
}

TEST_F(Runner, ScriptSeesItsResolvedPathAndTheRestOfTheCommandLine) {
    const std::string tool = tree.script("work/tool.py", probe_source()).string();
    const std::string signer = tree.script("common/python/mirel_sign.py", probe_source()).string();
    const std::string internal =
        tree.script("unshipped/python/lyr_internal_tool.pyc", probe_source()).string();
    const std::string work = tree.work().string();
    // A file given by path reaches sys.argv[0] as typed, so tool.py stays relative, while a
    // catalogue name is replaced by the full path of its file. The directory is what must lead
    // sys.path.
    const struct {
        std::vector<const char*> line;
        std::vector<std::string> argv;
        std::string directory;
    } cases[] = {
        {{tool.c_str(), "a", "two words", "\xc3\xa9", ""}, {tool, "a", "two words", "\xc3\xa9", ""}, work},
        {{"tool.py"}, {"tool.py"}, work},
        {{"mirel_sign", "--vky=k.vky"}, {signer, "--vky=k.vky"}, tree.common().string() + "/python"},
        {{"mirel_sign.py"}, {signer}, tree.common().string() + "/python"},
        {{"ktool", "-x"}, {internal, "-x"}, tree.unshipped().string() + "/python"},
        {{"lyr_internal_tool.pyc"}, {internal}, tree.unshipped().string() + "/python"},
    };
    for (const auto& c : cases) {
        // Without this, a script that did not run could pass on the output of the case before it.
        fs::remove(tree.work() / "seen");
        const RUN out = run(c.line);
        EXPECT_TRUE(out.result) << c.line[0];
        EXPECT_EQ(out.text, "") << c.line[0];
        EXPECT_EQ(seen(), joined({joined(c.argv), "__main__",
                                  c.directory + "\x1f" + standard_path()},
                                 "\x1e"))
            << c.line[0];
    }
}

TEST_F(Runner, AFailingScriptPostsTheFileFailureThenItsReasons) {
    // The reasons are sent before the exception is raised, yet the file failure must be printed
    // first. The second script sends none, so exactly one error line is expected from it.
    const std::string tool = tree.script("work/tool.py", std::string(REASONS_PY) +
                                                             "send_reasons('r1', 'r2')\n"
                                                             "raise RuntimeError('script failed')\n")
                                 .string();
    tree.script("common/python/ondra_sign.py", "raise RuntimeError('quietly')\n");
    const struct {
        std::vector<const char*> line;
        std::vector<std::string> errors;
        const char* traceback_line;
    } cases[] = {
        {{tool.c_str(), "arg"},
         {"Error (20354): Fail to execute file " + tool, "Error (20353): r1", "Error (20353): r2"},
         "RuntimeError: script failed"},
        {{"ondra_sign"},
         {"Error (20354): Fail to execute file " + tree.common().string() + "/python/ondra_sign.py"},
         "RuntimeError: quietly"},
    };
    for (const auto& c : cases) {
        const RUN out = run(c.line);
        EXPECT_FALSE(out.result) << c.line[0];
        EXPECT_EQ(error_lines(out.text), c.errors) << c.line[0];
        EXPECT_NE(out.text.find(c.traceback_line), std::string::npos) << out.text;
    }
}

TEST_F(Runner, SystemExitDecidesTheResultAndNeverEndsTheProcess) {
    // Status 0, no status and None count as success; another number or a text is a failure with
    // its own line ahead of the file failure.
    const struct {
        const char* body;
        bool result;
        std::vector<std::string> before_failure;  // printed ahead of the file failure
    } cases[] = {
        {"raise SystemExit(0)", true, {}},
        {"import sys\nsys.exit()", true, {}},
        {"raise SystemExit(None)", true, {}},
        {"raise SystemExit(2)", false, {"Error: Python script exited with status 2"}},
        {"import sys\nsys.exit('bye')", false, {"Error: Python script exited: bye"}},
        {"send_reasons('why')\nraise SystemExit(3)", false,
         {"Error: Python script exited with status 3"}},
        // A status that cannot be read is no success.
        {"class Exit(SystemExit):\n    @property\n    def code(self):\n"
         "        raise RuntimeError('no code')\nraise Exit(0)",
         false,
         {"Error: Python script exited with a status that cannot be read"}},
        {"class Status:\n    def __str__(self):\n        raise RuntimeError('no text')\n"
         "raise SystemExit(Status())",
         false,
         {"Error: Python script exited with a status that cannot be read"}},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string path =
            tree.script("work/exit_" + std::to_string(index++) + ".py",
                        std::string(REASONS_PY) + c.body + "\n")
                .string();
        const RUN out = run({path.c_str()});
        EXPECT_EQ(out.result, c.result) << c.body;
        std::string expected;
        if (!c.result) {
            for (const std::string& line : c.before_failure) expected += line + "\n";
            expected += "Error (20354): Fail to execute file " + path + "\n";
            // The expected reason is derived from the body, so a case that calls send_reasons has
            // to send 'why'. For status 3 the order is the status line, 20354, then 20353.
            if (std::string(c.body).find("send_reasons") != std::string::npos)
                expected += "Error (20353): why\n";
        }
        // The whole text is compared, so a traceback for SystemExit would fail the case, as would
        // any output on success.
        EXPECT_EQ(out.text, expected) << c.body;
    }
    // The process is still here, and the next call works.
    EXPECT_TRUE(run({"-c", "pass"}).result);
}

TEST_F(Runner, NothingOfOneRunIsSeenByTheNext) {
    const std::string path = tree.script("work/leave.py", "LEFT_OVER = 1\n").string();
    EXPECT_TRUE(run({path.c_str()}).result);
    // The bare name is the whole statement: if the globals of the first run survived, it would be
    // found and the run would succeed.
    const RUN out = run({"-c", "LEFT_OVER"});
    EXPECT_FALSE(out.result);
    EXPECT_NE(out.text.find("NameError"), std::string::npos) << out.text;
}

TEST_F(Runner, AnExistingFileWithoutExtensionIsAnInternalError) {
    tree.write("work/tool_noext", "print('never')\n");
    // An existing file wins over the catalogue, also without an extension.
    tree.write("work/mirel_sign", "print('never')\n");
    // With the catalogue file present, the error for mirel_sign shows that the file in the current
    // directory was chosen first.
    tree.script("common/python/mirel_sign.py", "print('never')\n");
    for (const char* name : {"tool_noext", "mirel_sign"}) {
        std::vector<const char*> line = {name, "arg"};
        StderrCapture err;
        // Here the error leaves the call as an exception, which would skip the checks in run(), so
        // they are repeated below.
        EXPECT_INTERNAL_ERROR(LYR_PYTHON_MGR::run_python_file(2, line.data()),
                              std::string("Python script ") + name +
                                  " must have extension of .py or .pyc");
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(line[0], name);
        EXPECT_FALSE(py_is_active());
        EXPECT_EQ(thr_thread_count(), 0u);
    }
    // A normal run after the two exceptions shows that they left nothing behind that blocks the
    // next call.
    EXPECT_TRUE(run({"-c", "pass"}).result);
}

}  // namespace
