// The internal tool hooks below the unshipped directory: execute_mysql runs
// the optional mysql/mysql.pyc, sync_p4file the internal-function script.
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

#include <fstream>
#include <sstream>

using namespace lyr_test;

namespace {

class ExecuteMysql : public ::testing::Test {
protected:
    ProgrammerTree tree;
    // Built as plain text because the tests compare it character by character with sys.argv[0] and
    // with the path in error messages.
    std::string script_path() const { return tree.unshipped().string() + "/mysql/mysql.pyc"; }
    // A test that does not call this has no script on disk, which is the situation the
    // absent-script test relies on.
    void mysql(const std::string& source) const { tree.script(script_path(), source); }
};

// mysql() takes no arguments: a call with any would raise.
const char* const EVAL_MYSQL = R"PY(
import sys
def mysql():
    return eval(sys.argv[1])
)PY";

TEST_F(ExecuteMysql, AbsentScriptGivesAnEmptyTextAndNoError) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, std::vector<std::string>{""},
          std::vector<std::string>{"a", ""}}) {
        // Starting from true shows that the call itself writes false. The argument lists include
        // empty texts on purpose: with no script to run they raise no error, so the lookup comes
        // before the argument check.
        bool found = true;
        StderrCapture err;
        EXPECT_EQ(LYR_PYTHON_MGR::execute_mysql(arguments, found), "");
        EXPECT_FALSE(found);
        EXPECT_EQ(err.text(), "");
    }
}

TEST_F(ExecuteMysql, ArgumentsFollowTheScriptPathAndNoStandardSearchPath) {
    const std::string root = tree.root().string();
    // The script records what it sees in a file because its return value is already used for the
    // answer. It keeps just the entries below the test's root, since the interpreter's own library
    // directories differ between machines.
    mysql("import os, sys\n"
          "def mysql():\n"
          "    root = '" + root + "'\n"
          "    with open('seen.txt', 'w') as f:\n"
          "        f.write(repr((sys.argv, [os.path.normpath(p) for p in sys.path\n"
          "                                 if p.startswith(root)])))\n"
          "    return 'answer'\n");
    bool found = false;
    StderrCapture err;
    EXPECT_EQ(LYR_PYTHON_MGR::execute_mysql({"--query", "select 1"}, found), "answer");
    EXPECT_TRUE(found);
    EXPECT_EQ(err.text(), "");
    // The expected text is Python's repr of a pair of lists: the argument vector, then the search
    // path entries below the root. The single entry is the script's own directory, so no standard
    // directory was added.
    EXPECT_EQ(read_text(tree.work() / "seen.txt"),
              "(['" + script_path() + "', '--query', 'select 1'], ['" +
                  tree.unshipped().string() + "/mysql'])");

    // Without arguments the vector is the script path alone.
    EXPECT_EQ(LYR_PYTHON_MGR::execute_mysql({}, found), "answer");
    // The script opens seen.txt for writing, so this run has replaced the text of the previous
    // one.
    EXPECT_EQ(read_text(tree.work() / "seen.txt"),
              "(['" + script_path() + "'], ['" + tree.unshipped().string() + "/mysql'])");
}

TEST_F(ExecuteMysql, StrAndBytesResultsAreReturnedUpToTheFirstZero) {
    mysql(EVAL_MYSQL);
    struct CASE {
        const char* expression;
        std::string text;
    };
    // A str arrives as UTF-8, so the accented letter becomes the two bytes c3 a9. A bytes object
    // passes through unchanged even where it is not valid UTF-8, as the single ff byte shows.
    const CASE cases[] = {
        {"'plain text'", "plain text"},
        {"'caf\\u00e9'", "caf\xc3\xa9"},
        {"'before\\x00after'", "before"},
        {"b'raw \\xff bytes'", "raw \xff bytes"},
        {"b'cut\\x00here'", "cut"},
        {"''", ""},
    };
    for (const CASE& c : cases) {
        bool found = false;
        StderrCapture err;
        // The expression travels as the first argument and is evaluated by the script, so one
        // script file serves all the cases.
        EXPECT_EQ(LYR_PYTHON_MGR::execute_mysql({c.expression}, found), c.text) << c.expression;
        EXPECT_TRUE(found);
        EXPECT_EQ(err.text(), "") << c.expression;
    }
}

TEST_F(ExecuteMysql, ResultOfAnotherTypeIsPrintedOnce) {
    mysql(EVAL_MYSQL);
    struct CASE {
        const char* expression;
        const char* type;
    };
    // A subclass of str is neither exactly str nor bytes.
    const CASE cases[] = {{"5", "int"},
                          {"None", "NoneType"},
                          {"type('TEXT', (str,), {})('sub')", "TEXT"}};
    for (const CASE& c : cases) {
        bool found = false;
        StderrCapture err;
        EXPECT_EQ(LYR_PYTHON_MGR::execute_mysql({c.expression}, found), "");
        // found reports that the script exists, not that its result was usable, so it stays true
        // beside the empty text.
        EXPECT_TRUE(found);
        // Comparing the whole captured text, not searching in it, is what makes a second copy of
        // the message fail.
        EXPECT_EQ(err.text(), std::string("Error: Python function mysql returned an object of "
                                          "type ") +
                                  c.type + " where a str or bytes was expected\n");
    }
}

// Its lookup failures: test_operation_failures.cpp.
TEST_F(ExecuteMysql, RaisingScriptIsPrintedAndNothingIsPosted) {
    mysql("def mysql():\n"
          "    raise RuntimeError('database down')\n");
    bool found = false;
    StderrCapture err;
    EXPECT_EQ(LYR_PYTHON_MGR::execute_mysql({}, found), "");
    EXPECT_TRUE(found);
    const std::string text = err.text();
    const char* const printed = "Error: Fail to call mysql function";
    EXPECT_EQ(error_lines(text), std::vector<std::string>{printed}) << text;
    // The traceback must come before the summary line. Its position is checked against npos first,
    // so a lost traceback is reported as such and not just as a wrong order.
    const std::size_t at = text.find("RuntimeError: database down\n");
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_LT(at, text.find(printed)) << text;
}

TEST_F(ExecuteMysql, EmptyArgumentOfAFoundScriptIsAnInternalError) {
    mysql(EVAL_MYSQL);
    bool found = false;
    EXPECT_INTERNAL_ERROR(LYR_PYTHON_MGR::execute_mysql({""}, found),
                          "Argument at index 0 cannot be empty string");
    // found is already true although the call ended in an error: it is set once the script is
    // located, before the arguments are checked.
    EXPECT_TRUE(found);
    EXPECT_INTERNAL_ERROR(LYR_PYTHON_MGR::execute_mysql({"'x'", ""}, found),
                          "Argument at index 1 cannot be empty string");
    // A normal call after the two failures shows that they leave nothing behind that blocks the
    // next one.
    EXPECT_EQ(LYR_PYTHON_MGR::execute_mysql({"'next'"}, found), "next");
}

class SyncP4file : public ::testing::Test {
protected:
    ProgrammerTree tree;
    std::string script_path() const {
        return tree.unshipped().string() + "/python/lyr_python_common_internal_function.pyc";
    }
    void internal(const std::string& source) const { tree.script(script_path(), source); }
};

// There is no line break at the end, so the test that uses this line adds it together with the
// reasons that follow.
const char* const FAILURE_LINE =
    "Error (20351): Fail to execute function sync_p4file in file "
    "lyr_python_common_internal_function";

TEST_F(SyncP4file, EmptyTextsAreCheckedFolderFirst) {
    // No script exists: the checks come before its lookup.
    EXPECT_INTERNAL_ERROR(LYR_PYTHON_MGR::sync_p4file("", ""), "folder must be specified");
    // With both texts empty the folder is the one reported, and p4source is named only once a
    // folder is given. The last call passes both checks and gets as far as looking for the script.
    EXPECT_INTERNAL_ERROR(LYR_PYTHON_MGR::sync_p4file("", "//depot/a"), "folder must be specified");
    EXPECT_INTERNAL_ERROR(LYR_PYTHON_MGR::sync_p4file("dir", ""), "p4source must be specified");
    EXPECT_INTERNAL_ERROR(LYR_PYTHON_MGR::sync_p4file("dir", "//depot/a"),
                          "Python script " + script_path() + " doest not exist");
}

TEST_F(SyncP4file, ReturnsTheScriptsText) {
    // The second parameter is evaluated as an expression with folder in scope, so each case
    // chooses its own result and can show that the first parameter arrived too.
    internal("def sync_p4file(folder, p4source):\n"
             "    return eval(p4source)\n");
    struct CASE {
        const char* expression;
        std::string text;
    };
    // The last literal is split because a hex escape takes every hex digit that follows: unsplit,
    // the b and e of "ber" would become part of \xbc.
    const CASE cases[] = {{"folder + ' <- synced'", "dir <- synced"},
                          {"'half\\x00way'", "half"},
                          {"'\\u00fcber'", "\xc3\xbc" "ber"}};
    for (const CASE& c : cases) {
        StderrCapture err;
        EXPECT_EQ(LYR_PYTHON_MGR::sync_p4file("dir", c.expression), c.text);
        EXPECT_EQ(err.text(), "");
    }

    StderrCapture err;
    // Bytes are refused here, whereas execute_mysql accepts them as well as str.
    EXPECT_EQ(LYR_PYTHON_MGR::sync_p4file("dir", "b'bytes'"), "");
    EXPECT_EQ(err.text(), "Error: Python function sync_p4file returned an object of type bytes "
                          "where a str was expected\n");
}

TEST_F(SyncP4file, RaisingScriptPostsFailureAndReasons) {
    // REASONS_PY goes in front because the script calls send_reasons without defining it.
    internal(std::string(REASONS_PY) +
             "def sync_p4file(folder, p4source):\n"
             "    send_reasons('p4 login expired', 'no client for ' + folder)\n"
             "    raise RuntimeError('sync failed')\n");
    StderrCapture err;
    // The script sends its reasons before it raises, yet the failure line is expected first and
    // the reasons after it, in the order they were sent.
    EXPECT_EQ(LYR_PYTHON_MGR::sync_p4file("dir", "//depot/a"), "");
    // Posted, not printed: no traceback.
    EXPECT_EQ(err.text(), std::string(FAILURE_LINE) +
                              "\nError (20353): p4 login expired\n"
                              "Error (20353): no client for dir\n");
}

}  // namespace
