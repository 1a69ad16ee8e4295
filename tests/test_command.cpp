// The lyr-python command run as a subprocess: its exit statuses, its options
// and exactly what it writes on standard output and standard error.
#include "programmer_tree.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace lyr_test;

namespace {

using COMMAND_RESULT = PROCESS_RESULT;

// The brackets keep empty arguments and those with blanks recognisable: {"-c", "print(1)"} becomes
// "lyr-python [-c] [print(1)]", and an empty argument shows as "[]".
std::string describe(const std::vector<std::string>& args) {
    std::string text = "lyr-python";
    for (const std::string& arg : args) text += " [" + arg + "]";
    return text;
}

class Command : public ::testing::Test {
protected:
    // The relative script names in these tests, such as argv.py, are found in this tree's work
    // directory.
    ProgrammerTree tree;
};

const char* const NO_ARGUMENT_TEXT =
    "Error: No argument is specified.\n"
    "     1) If you want to execute a script, there must be at least one argument specified as "
    "python file script\n"
    "     2) If you want to run in command mode, first argument must be \"-c\", followed by "
    "command(s)\n";

// Three statuses occur: 0 for success, 1 for an ordinary failure and 70 for an internal error. A
// script's own exit status is not passed through, so sys.exit(7) gives 1 and the 7 appears in the
// message alone.
TEST_F(Command, ExitStatusAndOutputByCommandLine) {
    // This file exists without an extension, so "./tool" fails over its name. The print would
    // reveal it if the file were run all the same.
    tree.write("work/tool", "print('must not run')\n");
    tree.script("work/argv.py", "import sys\nprint(sys.argv)\n");
    // Given as plain "mirel_sign", this script is found in the common directory, and its
    // sys.argv[0] is the full path. A script named by file, like argv.py, sees the name as it was
    // typed.
    tree.script(tree.common() / "python/mirel_sign.py", "import sys\nprint(' '.join(sys.argv))\n");
    const std::string mirel_sign = (tree.common() / "python/mirel_sign.py").string();

    struct CASE {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // Only the first statement after -c runs: with "print(1)" and "print(2)" the output is "1".
    // SystemExit(0) is treated as a normal end and not as an error.
    const CASE cases[] = {
        {{"-c", "print(1)"}, 0, "1\n", ""},
        {{"-c", "print(1)", "print(2)"}, 0, "1\n", ""},
        {{"-c", "raise SystemExit(0)"}, 0, "", ""},
        {{}, 1, "", NO_ARGUMENT_TEXT},
        {{"-c"}, 1, "", "Error: This is command mode, command(s) must be specified\n"},
        {{"-c", "import sys; sys.exit(7)"}, 1, "", "Error: Python script exited with status 7\n"},
        {{"tool.txt"},
         1,
         "",
         "Error: First argument tool.txt must be Programmer default Python script name without "
         "extension or Python script with extension of .py or .pyc\n"},
        {{"absent.py"}, 1, "", "Error: Python script absent.py doest not exist\n"},
        {{"./tool"},
         70,
         "",
         "Internal Error: Python script ./tool must have extension of .py or .pyc\n"},
        // Arguments after the script are the script's, options included.
        {{"argv.py", "--vky=k.vky", "two words"},
         0,
         "['argv.py', '--vky=k.vky', 'two words']\n",
         ""},
        {{"mirel_sign", "--vky=k.vky"}, 0, mirel_sign + " --vky=k.vky\n", ""},
    };
    for (const CASE& c : cases) {
        const COMMAND_RESULT result = run_lyr_python(c.args);
        EXPECT_EQ(result.status, c.status) << describe(c.args);
        EXPECT_EQ(result.out, c.out) << describe(c.args);
        EXPECT_EQ(result.err, c.err) << describe(c.args);
    }
}

TEST_F(Command, FailingStatementShowsOnlyPythonsTraceback) {
    const COMMAND_RESULT result = run_lyr_python({"-c", "1/0"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // The traceback is searched for its first and last lines and not compared whole, as the lines
    // in between depend on the Python version.
    EXPECT_NE(result.err.find("Traceback (most recent call last):\n"), std::string::npos)
        << result.err;
    // The leading line break requires the exception to start a line of its own.
    EXPECT_NE(result.err.find("\nZeroDivisionError: division by zero\n"), std::string::npos)
        << result.err;
    // A failing -c statement adds no numbered error, unlike the failing script in the next test,
    // which gets 20354.
    EXPECT_EQ(error_lines(result.err), std::vector<std::string>{});
}

TEST_F(Command, FailingScriptReportsTheFailureThenEachReason) {
    // The reasons are sent first, yet they are printed after the line that reports the failed
    // file.
    tree.script("work/check.py", std::string(REASONS_PY) +
                                     "send_reasons('no signature block', 'key file missing')\n"
                                     "raise ValueError('check failed')\n");
    const COMMAND_RESULT result = run_lyr_python({"check.py"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(error_lines(result.err),
              (std::vector<std::string>{"Error (20354): Fail to execute file check.py",
                                        "Error (20353): no signature block",
                                        "Error (20353): key file missing"}))
        << result.err;
}

TEST_F(Command, VersionNamesTheEmbeddedPython) {
    // Asks the python3 program for its version, so this test needs it to be the same Python as the
    // embedded one.
    std::string python_version = run_python3("import platform\nprint(platform.python_version())\n");
    // Has to stop the test here, because pop_back on an empty string is undefined behaviour.
    ASSERT_FALSE(python_version.empty());
    python_version.pop_back();  // its line break

    const COMMAND_RESULT result = run_lyr_python({"--version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    std::istringstream lines(result.out);
    // One matching line anywhere is enough, so other version lines may surround it. The blank
    // after the number prevents a partial match: 3.11.1 must not be found in a line for 3.11.12.
    bool found = false;
    for (std::string line; std::getline(lines, line);)
        found = found || line.rfind("Python " + python_version + " ", 0) == 0;
    EXPECT_TRUE(found) << "no line starting \"Python " << python_version << " \" in:\n"
                       << result.out;
}

TEST_F(Command, HelpPrintsTheUsage) {
    const COMMAND_RESULT result = run_lyr_python({"--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.rfind("usage: lyr-python -c STATEMENT\n", 0), 0u) << result.out;
    // Every value the library accepts, and the one it takes when unset.
    EXPECT_NE(result.out.find("\nInterpreter: LYR_PYTHON_INTERPRETER=isolated|resident|fresh "
                              "(default isolated).\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.err, "");
}

// Starts with the colon because the command's name goes in front, which differs between plain runs
// and --call.
const char* const FULL_DEVICE = ": cannot write standard output: No space left on device\n";

// Writing to /dev/full fails with "No space left on device". A run that did its work but could not
// deliver the output must not end with status 0.
TEST_F(Command, OutputThatCannotBeWrittenFailsTheRun) {
    ASSERT_TRUE(fs::exists("/dev/full"));
    tree.script("work/tool.py", "def same(data):\n    return data\n");
    // Eight bytes, passed as the data of the modify_bitstream row; the script returns them
    // unchanged, so the failure arises when they are written out.
    tree.write("work/block8.bin", "01234567");
    const std::string command = std::string("lyr-python") + FULL_DEVICE;
    const std::string call = std::string("lyr-python --call") + FULL_DEVICE;
    struct CASE {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Runs that would have succeeded end with 1. The last two rows have already failed, so their
    // status stays at 70 or 1 and the output error is merely added; in the last one it follows the
    // script's own error.
    const CASE cases[] = {
        {{"--version"}, 1, command},
        {{"--help"}, 1, command},
        {{"--call", "--help"}, 1, call},
        {{"--call", "sync_p4file", "--help"}, 1, call},
        // Lines, bytes and the JSON object on standard output.
        {{"--call", "run_python_file", "--", "-c", "pass"}, 1, call},
        {{"--call", "modify_bitstream", "--data", "block8.bin", "--script", "tool.py",
          "--function_name", "same"},
         1,
         call},
        {{"--call", "--json", "run_python_file", "--", "-c", "pass"}, 1, call},
        // A failed call keeps its status: an internal error stays one.
        {{"--call", "--json", "sync_p4file", "--folder", "", "--p4source", "x"}, 70, call},
        {{"--call", "--json", "run_python_file", "--", "-c", "raise SystemExit(3)"},
         1,
         "Error: Python script exited with status 3\n" + call},
    };
    for (const CASE& c : cases) {
        const PROCESS_RESULT result = run_lyr_python(c.args, "", "/dev/full");
        EXPECT_EQ(result.status, c.status) << describe(c.args) << "\n" << result.err;
        EXPECT_EQ(result.err, c.err) << describe(c.args);
    }
}

// More than Python's buffer holds is written while the statement runs: the
// write fails in the statement, which raises.
TEST_F(Command, StatementWhoseOutputCannotBeWrittenFails) {
    // 100000 characters exceed the buffer, so print itself meets the error and Python reports it
    // as an OSError with a traceback.
    const PROCESS_RESULT result = run_lyr_python({"-c", "print('x' * 100000)"}, "", "/dev/full");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("\nOSError: [Errno 28] No space left on device\n"),
              std::string::npos)
        << result.err;
}

// A line stays in Python's buffer until the end of the statement or script,
// where the library flushes it: a flush that fails fails the run, and the
// lost bytes are reported once, not again when the interpreter shuts down.
TEST_F(Command, BufferedOutputThatIsLostFailsTheRunOnce) {
    tree.script("work/short_line.py", "print(1)\n");
    // The last row writes no line break, so the error must also be noticed for text that only the
    // final flush sends out.
    const std::vector<std::string> runs[] = {
        {"-c", "print(1)"},
        {"short_line.py"},
        {"-c", "import sys; sys.stdout.write('no line end')"},
    };
    for (const auto& args : runs) {
        const PROCESS_RESULT result = run_lyr_python(args, "", "/dev/full");
        EXPECT_EQ(result.status, 1) << describe(args) << "\n" << result.err;
        const std::string lost = "No space left on device";
        const std::size_t first = result.err.find(lost);
        EXPECT_NE(first, std::string::npos) << describe(args) << "\n" << result.err;
        // Searching again from just past the first hit detects a second report. If the first
        // search found nothing, npos + 1 wraps around to 0 and this search again finds nothing, so
        // that case fails the check above alone.
        EXPECT_EQ(result.err.find(lost, first + 1), std::string::npos)
            << describe(args) << "\n" << result.err;
        // Python prints "Exception ignored" when its own flush at shutdown fails, which would mean
        // that the lost bytes were still in its buffer.
        EXPECT_EQ(result.err.find("Exception ignored"), std::string::npos) << result.err;
    }
}

// An unknown option gets status 2, distinct from the 1 of a failed run. The empty output shows
// that the statement after it was not executed.
TEST_F(Command, UnknownOptionRunsNothing) {
    const COMMAND_RESULT result = run_lyr_python({"--frobnicate", "-c", "print(1)"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    // Checks the first line alone, which leaves open what else is printed after it.
    EXPECT_EQ(result.err.rfind("lyr-python: unknown option --frobnicate\n", 0), 0u) << result.err;
}

}  // namespace
