// Interpreter set-up: the wide-character argument vector, the module name
// and script directory of setup_system_path(file), and what a script sees of
// its search path, argument vector and bin directory.
#include "core/interpreter_scope.h"
#include "host/ozk_py.h"
#include "host/ozk_thr.h"
#include "host/py_ref.h"
#include "lyr_python_mgr.h"
#include "mgr_internals.h"
#include "programmer_tree.h"

#include <cstdlib>

using namespace lyr_test;
using lyr_python::INTERPRETER_SCOPE;
using I = LYR_PYTHON_MGR_INTERNALS;

namespace {

// ---- argument vector ----------------------------------------------------------

std::vector<std::wstring> read_vector(int count, wchar_t** vector) {
    // Exactly count elements are read and no terminating null is looked for, so callers check
    // count before they come here. A count of zero or less reads nothing and gives an empty
    // result.
    std::vector<std::wstring> out;
    for (int i = 0; i < count; ++i) out.emplace_back(vector[i]);
    return out;
}

TEST(ArgumentVector, ScriptFirstThenTheArgumentsInOrder) {
    using W = std::vector<std::wstring>;
    // The explicit sizes 9 and 3 in the last case keep the zero character inside the std::string.
    // Built from the bare literal, the string would already end before it and the case would prove
    // nothing about the conversion.
    const struct {
        std::string script;
        std::vector<std::string> args;
        W expected;
    } cases[] = {
        {"/p/python/tool.pyc", {}, {L"/p/python/tool.pyc"}},
        {"/p/tool.py", {"--vky=a.vky", "--pem=b.pem"}, {L"/p/tool.py", L"--vky=a.vky", L"--pem=b.pem"}},
        // Without a script, element 0 is the first argument.
        {"", {"first", "second"}, {L"first", L"second"}},
        {"/d/\xc3\xa9t\xc3\xa9.py", {"\xe2\x82\xac", "a b"}, {L"/d/\u00e9t\u00e9.py", L"\u20ac", L"a b"}},
        // A text ends at its first zero character.
        {std::string("/p/a\0b.py", 9), {std::string("x\0y", 3)}, {L"/p/a", L"x"}},
    };
    for (const auto& c : cases) {
        // No case expects -7, so a conversion that leaves count unwritten fails the size check.
        int count = -7;
        wchar_t** vector = I::convert_char_to_wchar_t(c.script, c.args, count);
        ASSERT_NE(vector, nullptr) << c.script;
        // This has to be an ASSERT: read_vector trusts count, and a count larger than the vector
        // would make it read past the end.
        ASSERT_EQ(count, static_cast<int>(c.expected.size())) << c.script;
        EXPECT_EQ(read_vector(count, vector), c.expected) << c.script;
        // The vector and its strings belong to the caller, who hands them back with the same count
        // that the conversion reported.
        I::delete_wchar_t(count, vector);
    }
}

TEST(ArgumentVector, EmptyScriptAndNoArgumentsIsNullAndCountZero) {
    // Starting from 5 shows that zero is written by the call and not merely left over.
    int count = 5;
    wchar_t** vector = I::convert_char_to_wchar_t("", {}, count);
    EXPECT_EQ(vector, nullptr);
    EXPECT_EQ(count, 0);
    I::delete_wchar_t(0, nullptr);  // nothing to free, no error
}

TEST(ArgumentVector, AnEmptyArgumentNamesItsIndex) {
    // The index counts within the arguments, not within the resulting vector. For {"a", "", "c"}
    // after a script the empty text would be element 2 of the vector, yet the message says 1. That
    // is why the same text is expected with and without a script, and why the first of two empty
    // arguments is the one named.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{""}, "Argument at index 0 cannot be empty string"},
        {{"a", "", "c"}, "Argument at index 1 cannot be empty string"},
        {{"a", "b", ""}, "Argument at index 2 cannot be empty string"},
        {{"", ""}, "Argument at index 0 cannot be empty string"},
    };
    for (const auto& [args, text] : cases) {
        int count = 0;
        EXPECT_INTERNAL_ERROR(I::convert_char_to_wchar_t("/p/tool.py", args, count), text);
        EXPECT_INTERNAL_ERROR(I::convert_char_to_wchar_t("", args, count), text);
    }
}

wchar_t* wide_copy(const wchar_t* text) {
    const size_t length = std::wcslen(text);
    // The parentheses zero the whole array. wmemcpy then fills just the first length characters,
    // so the extra one remains as the terminator.
    wchar_t* copy = new wchar_t[length + 1]();
    std::wmemcpy(copy, text, length);
    return copy;
}

TEST(ArgumentVector, DeleteChecksCountAndElements) {
    // A count of zero is valid only together with a null vector. The failed check leaves the array
    // with the caller, so the test deletes it itself.
    wchar_t** one = new wchar_t*[1]();
    EXPECT_INTERNAL_ERROR(I::delete_wchar_t(0, one), "wcharv == NULL");
    delete[] one;

    // The parentheses set all three elements to null, and index 1 stays that way to form the gap.
    wchar_t** gap = new wchar_t*[3]();
    gap[0] = wide_copy(L"a");
    gap[2] = wide_copy(L"c");
    EXPECT_INTERNAL_ERROR(I::delete_wchar_t(3, gap), "wcharv[index] != NULL");
    // The elements before the gap were released and cleared.
    EXPECT_EQ(gap[0], nullptr);
    // The release stopped at index 1, so the string at index 2 and the array itself still belong
    // to the test. Element 0 is already gone and must not be deleted again.
    delete[] gap[2];
    delete[] gap;

    // A negative count releases the array and none of the strings.
    wchar_t* a = wide_copy(L"a");
    // Both strings keep a pointer of their own, because the array that also points to them no
    // longer exists after the call.
    wchar_t* b = wide_copy(L"b");
    wchar_t** pair = new wchar_t*[2]{a, b};
    I::delete_wchar_t(-2, pair);
    EXPECT_EQ(std::wstring(a), L"a");
    EXPECT_EQ(std::wstring(b), L"b");
    delete[] a;
    delete[] b;
}

// ---- module name and script directory -------------------------------------------

// The str() of a Python expression in __main__'s namespace.
std::string eval_text(const char* expression) {
    // PyImport_AddModule and PyModule_GetDict return borrowed references, so neither is put in a
    // PY_REF, which would release a reference this function does not own. An interpreter must be
    // running. Nothing is imported here, so names such as sys must already be in the namespace.
    PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
    PY_REF value = PY_REF::steal(PyRun_String(expression, Py_eval_input, globals, globals));
    if (!value) {
        // PyErr_Print also clears the pending exception, so the next evaluation starts without
        // one. The marker returned afterwards equals no expected directory and makes the
        // comparison fail visibly.
        PyErr_Print();
        return "<raised>";
    }
    PY_REF text = PY_REF::steal(PyObject_Str(value.get()));
    // The UTF-8 buffer belongs to the str object. Building the returned std::string copies it
    // before text drops its reference.
    return PyUnicode_AsUTF8(text.get());
}

class ModuleName : public ::testing::Test {
protected:
    // Relative file names in the cases resolve against tree.work(): "sub/tool.py" is expected in
    // the work directory's sub. Each test gets a tree of its own, since the framework constructs a
    // new fixture object per test.
    ProgrammerTree tree;
};

TEST_F(ModuleName, FromTheFileNameWithItsDirectoryFirstOnThePath) {
    tree.script("work/sub/tool.pyc", "x = 1\n");
    tree.script("work/sub/tool.py", "x = 1\n");
    tree.script("work/a.b.py", "x = 1\n");
    tree.script("common/python/mirel_sign.py", "x = 1\n");
    const std::string work = tree.work().string();
    const struct {
        std::string file, module, directory;
    } cases[] = {
        {"sub/tool.pyc", "tool", work + "/sub"},
        {"sub/tool.py", "tool", work + "/sub"},
        {"./sub/../sub/tool.py", "tool", work + "/sub"},
        {"a.b.py", "a.b", work},
        {work + "/sub/tool.pyc", "tool", work + "/sub"},
        {"../common/python/mirel_sign.py", "mirel_sign", tree.common().string() + "/python"},
    };
    // One interpreter serves all cases, so sys.path still carries what earlier calls did to it.
    // Looking at element 0 after each call shows that the newest script's directory is put in
    // front. The module name loses just its last extension: a.b.py gives a.b.
    INTERPRETER_SCOPE interpreter;
    for (const auto& c : cases) {
        EXPECT_EQ(I::setup_system_path(c.file), c.module) << c.file;
        EXPECT_EQ(eval_text("sys.path[0]"), c.directory) << c.file;
    }
}

TEST_F(ModuleName, FailuresAreInternalErrors) {
    // These three files exist, so their extension is the one thing left to reject. The extension
    // comparison is case-sensitive, as tool.PY shows. No tool.pyw is created, yet its message is
    // about the extension too, so that check comes before the one for existence.
    tree.write("work/tool.txt", "");
    tree.write("work/tool", "");
    tree.write("work/tool.PY", "");
    const std::string work = tree.work().string();
    const std::pair<std::string, std::string> cases[] = {
        {"", "Python file must be specified"},
        {"tool.txt", "Python script tool.txt must have extension of .py or .pyc"},
        {"tool", "Python script tool must have extension of .py or .pyc"},
        {"tool.PY", "Python script tool.PY must have extension of .py or .pyc"},
        {"./x/../tool.pyw", "Python script ./x/../tool.pyw must have extension of .py or .pyc"},
        // The missing file is named by its absolute, folded path.
        {"absent.py", "Python script " + work + "/absent.py doest not exist"},
        {"./x/../absent.pyc", "Python script " + work + "/absent.pyc doest not exist"},
        {"%s%d.py", "Python script " + work + "/%s%d.py doest not exist"},
    };
    INTERPRETER_SCOPE interpreter;
    // The message repeats the file name as text. A name such as %s%d.py has to come out unchanged,
    // which would fail if it were used as a format string.
    for (const auto& [file, text] : cases) EXPECT_INTERNAL_ERROR(I::setup_system_path(file), text);
}

// ---- what a script sees -----------------------------------------------------------

class ScriptView : public ::testing::Test {
protected:
    ProgrammerTree tree;
    // get_username returns the expression's value; items of a list are
    // joined by \x1f.
    void script_returns(const std::string& expression) {
        // The expression is pasted in as code and evaluated inside get_username, with os and sys
        // imported. A list has to be joined because the operation hands back a single text; any
        // other value is returned as it is.
        tree.common_function("import os, sys\n"
                             "def get_username(s):\n"
                             "    v = " + expression + "\n"
                             "    return '\\x1f'.join(v) if isinstance(v, list) else v\n");
    }
};

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    // The separator precedes every item except the first, which matches Python's join: {"a", "b"}
    // gives a, \x1f, b. A single item comes out unchanged.
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "\x1f" : "") + items[i];
    return out;
}

TEST_F(ScriptView, SearchPathStartsWithScriptDirectoryThenTheStandardDirectories) {
    // Five entries cover the script's directory and the four standard ones. The script lies in
    // common/python, which is also the last standard directory, so that path is expected at both
    // index 0 and index 4.
    script_returns("sys.path[:5]");
    const std::string common = tree.common().string(), unshipped = tree.unshipped().string();
    EXPECT_EQ(LYR_PYTHON_MGR::get_username("x"),
              joined({common + "/python", unshipped + "/python/source",
                      common + "/python/hsm_managers", common + "/python/source",
                      common + "/python"}));
}

TEST_F(ScriptView, AModuleBesideTheScriptWinsOverTheStandardDirectories) {
    // Each probe module exists in two directories with different contents, so the value of WHERE
    // tells which copy was imported. Without the script's directory in front, the unshipped copy
    // of lyr_probe would be found first. The second probe does the same for hsm_managers before
    // source.
    tree.write("common/python/lyr_probe.py", "WHERE = 'beside'\n");
    tree.write("unshipped/python/source/lyr_probe.py", "WHERE = 'unshipped'\n");
    tree.write("common/python/hsm_managers/lyr_probe_hsm.py", "WHERE = 'hsm'\n");
    tree.write("common/python/source/lyr_probe_hsm.py", "WHERE = 'source'\n");
    script_returns("[__import__('lyr_probe').WHERE, __import__('lyr_probe_hsm').WHERE]");
    EXPECT_EQ(LYR_PYTHON_MGR::get_username("x"), joined({"beside", "hsm"}));
}

TEST_F(ScriptView, ArgumentVectorIsTheScriptPathAndTheOperationsArguments) {
    // Without operation arguments sys.argv has one element, so the joined text contains no
    // separator and can be compared with the plain path.
    script_returns("sys.argv");
    EXPECT_EQ(LYR_PYTHON_MGR::get_username("x"),
              tree.common().string() + "/python/lyr_python_common_function.pyc");

    const std::string script =
        tree.script("common/python/mirel_sign.py",
                    "import sys\n"
                    "def f(data):\n"
                    "    return bytearray('\\x1f'.join(sys.argv).encode())\n")
            .string();
    const unsigned char data[] = {1};
    std::uint32_t size = 0;
    unsigned char* out = LYR_PYTHON_MGR::modify_bitstream(
        data, 1, size, "mirel_sign", "f", {"--vky=k.vky", "two words", "\xc3\xa9"});
    ASSERT_NE(out, nullptr);
    // The length comes from size, since nothing here promises a terminator after the result's
    // bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size),
              joined({script, "--vky=k.vky", "two words", "\xc3\xa9"}));
    // The result buffer was allocated for the caller, who releases it with delete[].
    delete[] out;
}

TEST_F(ScriptView, BinDirectoryIsReadAtEveryCallAndNotLeftInTheEnvironment) {
    script_returns("os.environ.get('LYR_PYTHON_BIN_DIR', '<unset>')");
    // If the host already had the variable, the same check at the end could not tell whether a
    // call had left it behind.
    ASSERT_EQ(std::getenv("LYR_PYTHON_BIN_DIR"), nullptr);
    EXPECT_EQ(LYR_PYTHON_MGR::get_username("x"), tree.bin().string());
    {
        // The override lasts for this block. Its value must arrive unchanged, blank and trailing
        // slash included, and the call after the block must see the tree's directory again, so
        // neither value may be remembered between calls.
        ScopedEnv other("LYR_PROGRAMMER_BIN_DIR", "/other bin/");
        EXPECT_EQ(LYR_PYTHON_MGR::get_username("x"), "/other bin/");
    }
    EXPECT_EQ(LYR_PYTHON_MGR::get_username("x"), tree.bin().string());
    EXPECT_EQ(std::getenv("LYR_PYTHON_BIN_DIR"), nullptr);
}

// The script sees its bin directory in os.environ, in os.environb, and in the
// environment its child processes get, whatever a statement before it did to
// the variable; and the host never sees it after the call.
TEST_F(ScriptView, EveryCallHasTheBinDirectoryInOsEnvironAndForItsChildren) {
    // The child shell is started without an explicit environment and inherits the real one of the
    // process. A variable set in Python's mapping alone would therefore pass the first two items
    // and fail the third. printf adds no line break, so the output is exactly the value.
    script_returns("[os.environ['LYR_PYTHON_BIN_DIR'],\n"
                   "         os.fsdecode(os.environb[b'LYR_PYTHON_BIN_DIR']),\n"
                   "         __import__('subprocess').run(['/bin/sh', '-c',\n"
                   "             'printf %s \"$LYR_PYTHON_BIN_DIR\"'], capture_output=True,\n"
                   "             text=True).stdout]");
    // Each statement leaves the variable in a different state before the call. os.unsetenv is the
    // odd one: it changes the process environment without updating the os.environ mapping, so the
    // two can disagree.
    const char* const before[] = {
        "pass",
        "import os\nos.environ['LYR_PYTHON_BIN_DIR'] = 'set by a statement'",
        "import os\ndel os.environ['LYR_PYTHON_BIN_DIR']",
        "import os\nos.unsetenv('LYR_PYTHON_BIN_DIR')",
    };
    const std::string bins[] = {tree.bin().string(), "/another bin"};
    for (const char* statement : before) {
        // Two directories per statement make a value kept from the previous round show up as a
        // mismatch.
        for (const std::string& bin : bins) {
            SCOPED_TRACE(std::string(statement) + " / " + bin);
            ScopedEnv bin_env("LYR_PROGRAMMER_BIN_DIR", bin.c_str());
            ASSERT_TRUE(run_command(statement));
            EXPECT_EQ(LYR_PYTHON_MGR::get_username("x"), joined({bin, bin, bin}));
            EXPECT_EQ(std::getenv("LYR_PYTHON_BIN_DIR"), nullptr);
        }
    }
}

// Directories are pasted into Python statements: whatever they hold must stay
// part of the path and never run as code.
TEST_F(ScriptView, DirectoriesWithQuotesBackslashesAndLineBreaksStayPaths) {
    // Each name would change its meaning if pasted into a string literal as it stands. Quotes
    // would end the literal, \n and \x41 would turn into a line break and an A, and a final
    // backslash would take the closing quote with it. The last name puts a backslash before the
    // quote, so escaping quotes alone is not enough: the added backslash would pair up with the
    // existing one.
    const std::string names[] = {
        "double\"quote",
        "single'quote",
        "back\\slash\\n\\x41\\",
        "line\nbreak\r",
        "x\");open(\"INJECTED\",\"w\").close();(\"",
        "x');open('INJECTED','w').close();('",
        "x\\\");open(\"INJECTED\",\"w\").close();(\"",
    };
    const fs::path compiled =
        tree.script("plain/lyr_python_common_function.pyc",
                    "import os, sys\n"
                    "def get_username(s):\n"
                    "    return '\\x1f'.join(sys.path[:5] + [os.environ['LYR_PYTHON_BIN_DIR']])\n");
    int index = 0;
    for (const std::string& name : names) {
        // The running index gives every name a parent directory of its own, d0 to d6, so no two
        // cases share files.
        const fs::path base = tree.root() / ("d" + std::to_string(index++)) / name;
        const std::string common = (base / "common").string();
        const std::string unshipped = (base / "unshipped").string();
        const std::string bin = (base / "bin").string();
        // The three overrides end with the loop body, before the next name is tried. Only
        // common/python is created on disk; the other directories need to appear in the results
        // just as text.
        ScopedEnv common_env("LYR_PROGRAMMER_COMMON_DIR", common.c_str());
        ScopedEnv unshipped_env("LYR_PROGRAMMER_UNSHIPPED_DIR", unshipped.c_str());
        ScopedEnv bin_env("LYR_PROGRAMMER_BIN_DIR", bin.c_str());
        // Compiled under a plain name, then copied below the unusual one.
        fs::create_directories(base / "common/python");
        fs::copy_file(compiled, base / "common/python/lyr_python_common_function.pyc");
        StderrCapture err;
        EXPECT_EQ(LYR_PYTHON_MGR::get_username("x"),
                  joined({common + "/python", unshipped + "/python/source",
                          common + "/python/hsm_managers", common + "/python/source",
                          common + "/python", bin}))
            << name;
        EXPECT_EQ(err.text(), "") << name;
        // The names open INJECTED by a relative path, so the file would appear in the working
        // directory if any part of a name ran.
        EXPECT_FALSE(fs::exists(tree.work() / "INJECTED")) << name;
    }
}

}  // namespace
