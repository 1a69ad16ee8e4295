// What every operation does when its script cannot serve the call: a module
// that cannot be imported, a function that cannot be found, a script that is
// not there. One row per operation (each overload of
// verify_compact_cert_keychain is one), with the exact lines it prints and
// posts and the exact internal error. The same rows show in which process
// each operation's script runs: a child's under isolation, the host's
// otherwise.
#include "host/ozk_py.h"
#include "host/ozk_thr.h"
#include "lyr_python_mgr.h"
#include "operations/operation_list.h"
#include "programmer_tree.h"

#include <unistd.h>

#include <algorithm>
#include <functional>

using namespace lyr_test;

namespace {

// The out-parameters of a call, each starting at a value no call writes.
struct OUTS {
    std::uint32_t size = 77;
    std::uint32_t width = 11;
    std::uint32_t depth = 22;
    bool found = false;
};

// The out-parameters that differ from their start, e.g. "size=0 found=true".
std::string changed(const OUTS& outs) {
    const OUTS start;
    std::string text;
    auto add = [&](const char* name, const std::string& value) {
        text += (text.empty() ? "" : " ") + std::string(name) + "=" + value;
    };
    if (outs.size != start.size) add("size", std::to_string(outs.size));
    if (outs.width != start.width) add("width", std::to_string(outs.width));
    if (outs.depth != start.depth) add("depth", std::to_string(outs.depth));
    if (outs.found != start.found) add("found", outs.found ? "true" : "false");
    return text;
}

// A call's result as text.
std::string text(const std::string& value) { return "'" + value + "'"; }
std::string number(std::uint32_t value) { return std::to_string(value); }
std::string truth(bool value) { return value ? "true" : "false"; }
std::string buffer(unsigned char* owned) {
    delete[] owned;
    return owned ? "buffer" : "null";
}
std::string bytes(const std::vector<unsigned char>& value) {
    return value.empty() ? "empty" : std::to_string(value.size()) + " bytes";
}

unsigned char BLOCK[8] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0x00, 0x0a, 0x22};

std::string failure(const std::string& function, const std::string& module) {
    return "Error (20351): Fail to execute function " + function + " in file " + module;
}
const std::string HEARD = "Error (20353): heard";

using ID = lyr_python::OPERATION_ID;

struct OPERATION {
    ID id;
    const char* name;
    const char* script;  // below the tree's root
    const char* module;
    const char* function;
    // Makes the call; returns its result as text.
    std::function<std::string(OUTS&)> call;
    // The result and changed out-parameters ("RESULT; CHANGED") of a call
    // whose lookup failed.
    std::string failed;
    // Standard error's "Error" lines when the module cannot be imported and
    // when the function cannot be found.
    std::vector<std::string> import_lines;
    std::vector<std::string> find_lines;
    // The internal error for an absent script ("{root}" is the tree's root);
    // empty when an absent script is no error. Then the out-parameters it
    // changed, and the "Error" lines of the next call, whose function sends
    // the reason "heard" and raises.
    std::string missing;
    std::string changed_after_missing;
    std::vector<std::string> raise_lines;
};

const std::string COMMON_FUNCTION = "lyr_python_common_function";
const std::string LOAD_COMMON_FUNCTION = "Error: Fail to load module " + COMMON_FUNCTION;
const std::string NO_COMMON_FUNCTION =
    "Python script {root}/common/python/lyr_python_common_function.pyc doest not exist";

const OPERATION OPERATIONS[] = {
    {ID::QUERY_OPN_ENUM, "query_opn_enum", "common/python/lyr_python_common_function.pyc",
     "lyr_python_common_function", "query_opn_enum",
     [](OUTS&) { return text(LYR_PYTHON_MGR::query_opn_enum(1)); }, "''",
     {LOAD_COMMON_FUNCTION}, {"Error: Fail to find function query_opn_enum"},
     NO_COMMON_FUNCTION, "", {failure("query_opn_enum", COMMON_FUNCTION)}},
    {ID::QUERY_OPN_NAME, "query_opn_name", "common/python/lyr_python_common_function.pyc",
     "lyr_python_common_function", "query_opn_name",
     [](OUTS&) { return number(LYR_PYTHON_MGR::query_opn_name("x")); }, "4294967295",
     {LOAD_COMMON_FUNCTION}, {"Error: Fail to find function query_opn_name"},
     NO_COMMON_FUNCTION, "", {failure("query_opn_name", COMMON_FUNCTION)}},
    {ID::GET_USERNAME, "get_username", "common/python/lyr_python_common_function.pyc", "lyr_python_common_function",
     "get_username", [](OUTS&) { return text(LYR_PYTHON_MGR::get_username("x")); }, "''",
     {LOAD_COMMON_FUNCTION}, {"Error: Fail to find function get_username"}, NO_COMMON_FUNCTION,
     "", {failure("get_username", COMMON_FUNCTION)}},
    {ID::READ_MIF, "read_mif", "common/python/lyr_python_common_function.pyc", "lyr_python_common_function",
     "read_mif",
     [](OUTS& o) {
         return buffer(LYR_PYTHON_MGR::read_mif("x.mif", false, o.width, o.depth, o.size));
     },
     "null", {LOAD_COMMON_FUNCTION}, {"Error: Fail to find function read_mif"},
     NO_COMMON_FUNCTION, "", {failure("read_mif", COMMON_FUNCTION)}},
    // The listener runs around the whole interpreter work: a lookup failure
    // is posted as well.
    {ID::GET_VEK_ROOT_KEY, "get_vek_root_key", "common/python/lyr_python_common_function.pyc",
     "lyr_python_common_function", "get_vek_root_key",
     [](OUTS& o) { return buffer(LYR_PYTHON_MGR::get_vek_root_key("k.vek", o.size, "")); },
     "null; size=0",
     {LOAD_COMMON_FUNCTION, failure("get_vek_root_key", COMMON_FUNCTION)},
     {"Error: Fail to find function get_vek_root_key", failure("get_vek_root_key", COMMON_FUNCTION)},
     NO_COMMON_FUNCTION, "size=0", {failure("get_vek_root_key", COMMON_FUNCTION), HEARD}},
    {ID::GENERATE_COMPACT_CERT, "generate_compact_cert", "unshipped/python/ccert_signer.pyc", "ccert_signer",
     "external_sign_function",
     [](OUTS& o) {
         return buffer(LYR_PYTHON_MGR::generate_compact_cert(o.size, 1, 2, BLOCK, 8, "", ""));
     },
     "null; size=0", {"Error: Fail to load module ccert_signer"},
     {"Error: Fail to find function external_sign_function"},
     "Python script {root}/unshipped/python/ccert_signer.pyc doest not exist", "size=0",
     {failure("external_sign_function", "ccert_signer"), HEARD}},
    {ID::SIGN_COMPACT_CCERT, "sign_compact_ccert", "common/python/mirel_sign.py", "mirel_sign",
     "external_ccert_sign_function",
     [](OUTS& o) { return buffer(LYR_PYTHON_MGR::sign_compact_ccert(o.size, BLOCK, 8, "", "")); },
     "null; size=0",
     {"Error: Fail to load module mirel_sign",
      failure("external_ccert_sign_function", "mirel_sign")},
     {"Error: Fail to find function external_ccert_sign_function",
      failure("external_ccert_sign_function", "mirel_sign")},
     "Python script {root}/common/python/mirel_sign.py doest not exist", "size=0",
     {failure("external_ccert_sign_function", "mirel_sign"), HEARD}},
    {ID::VERIFY_COMPACT_CERT_KEYCHAIN, "verify_compact_cert_keychain_ccert_signer", "unshipped/python/ccert_signer.pyc",
     "ccert_signer", "external_verify_function",
     [](OUTS&) { return truth(LYR_PYTHON_MGR::verify_compact_cert_keychain(BLOCK, 8)); },
     "false", {"Error: Fail to load module ccert_signer"},
     {"Error: Fail to find function external_verify_function"},
     "Python script {root}/unshipped/python/ccert_signer.pyc doest not exist", "",
     {failure("external_verify_function", "ccert_signer"), HEARD}},
    {ID::VERIFY_CCERT_WITH_SCRIPT, "verify_compact_cert_keychain_script", "common/python/mirel_sign.py", "mirel_sign",
     "external_verify_ccert_function",
     [](OUTS&) {
         return truth(LYR_PYTHON_MGR::verify_compact_cert_keychain("mirel_sign.py", BLOCK, 8));
     },
     "false",
     {"Error: Fail to load module mirel_sign",
      failure("external_verify_ccert_function", "mirel_sign")},
     {"Error: Fail to find function external_verify_ccert_function",
      failure("external_verify_ccert_function", "mirel_sign")},
     "Python script {root}/common/python/mirel_sign.py doest not exist", "",
     {failure("external_verify_ccert_function", "mirel_sign"), HEARD}},
    {ID::GENERATE_RIM, "generate_rim", "common/python/rim_builder.pyc", "rim_builder", "external_make_rim_function",
     [](OUTS&) { return truth(LYR_PYTHON_MGR::generate_rim("a.rbf", "fam", 0, "out.rim")); },
     "false",
     {"Error: Fail to load module rim_builder",
      failure("external_make_rim_function", "rim_builder")},
     {"Error: Fail to find function external_make_rim_function",
      failure("external_make_rim_function", "rim_builder")},
     "Python script {root}/common/python/rim_builder.pyc doest not exist", "",
     {failure("external_make_rim_function", "rim_builder"), HEARD}},
    // A script file of the caller's, relative to the current directory.
    {ID::MODIFY_BITSTREAM, "modify_bitstream", "work/lyr_test_tool.py", "lyr_test_tool", "sign",
     [](OUTS& o) {
         return buffer(
             LYR_PYTHON_MGR::modify_bitstream(BLOCK, 8, o.size, "lyr_test_tool.py", "sign", {}));
     },
     "null",
     {"Error: Fail to load module lyr_test_tool", failure("sign", "lyr_test_tool")},
     {"Error: Fail to find function sign", failure("sign", "lyr_test_tool")},
     "Python script lyr_test_tool.py doest not exist", "",
     {failure("sign", "lyr_test_tool"), HEARD}},
    // The common directory followed directly by "nwfmt/".
    {ID::GET_NWFMT_DATA, "get_nwfmt_data", "commonnwfmt/ops.py", "ops", "get_bram_chunks",
     [](OUTS& o) {
         return bytes(LYR_PYTHON_MGR().get_nwfmt_data("ops.py", "get_bram_chunks", "[]", {}, {},
                                                      "", {}, {}, o.size));
     },
     "empty", {"Error: Fail to load module ops"}, {"Error: Fail to find function get_bram_chunks"},
     "Python script {root}/commonnwfmt/ops.py doest not exist", "",
     {"Error: Fail to call nwfmt function", failure("get_bram_chunks", "ops"), HEARD}},
    // The mysql script is optional: its absence is no error.
    {ID::EXECUTE_MYSQL, "execute_mysql", "unshipped/mysql/mysql.pyc", "mysql", "mysql",
     [](OUTS& o) { return text(LYR_PYTHON_MGR::execute_mysql({}, o.found)); }, "''; found=true",
     {"Error: Fail to load module mysql"}, {"Error: Fail to find mysql function"}, "", "", {}},
    {ID::SYNC_P4FILE, "sync_p4file", "unshipped/python/lyr_python_common_internal_function.pyc",
     "lyr_python_common_internal_function", "sync_p4file",
     [](OUTS&) { return text(LYR_PYTHON_MGR::sync_p4file("dir", "//depot/a")); }, "''",
     {"Error: Fail to load module lyr_python_common_internal_function"},
     {"Error: Fail to find function sync_p4file"},
     "Python script {root}/unshipped/python/lyr_python_common_internal_function.pyc doest not "
     "exist",
     "", {failure("sync_p4file", "lyr_python_common_internal_function"), HEARD}},
};

std::vector<const OPERATION*> operations(bool with_required_script) {
    std::vector<const OPERATION*> rows;
    for (const OPERATION& row : OPERATIONS)
        if (!with_required_script || !row.missing.empty()) rows.push_back(&row);
    return rows;
}

void PrintTo(const OPERATION* row, std::ostream* out) { *out << row->name; }

std::string row_name(const ::testing::TestParamInfo<const OPERATION*>& info) {
    return info.param->name;
}

class OperationFailure : public ::testing::TestWithParam<const OPERATION*> {
protected:
    ProgrammerTree tree;
    const OPERATION& row = *GetParam();

    void install(const std::string& source) const {
        const fs::path file = tree.root() / row.script;
        tree.script(file, source);
        // A rewritten source must not be served from bytecode cached for an
        // earlier text.
        fs::remove_all(file.parent_path() / "__pycache__");
    }
    std::string outcome(OUTS& outs) const {
        const std::string result = row.call(outs);
        const std::string outputs = changed(outs);
        return outputs.empty() ? result : result + "; " + outputs;
    }
};

using MissingScript = OperationFailure;
using ScriptProcess = OperationFailure;

INSTANTIATE_TEST_SUITE_P(EachOperation, OperationFailure,
                         ::testing::ValuesIn(operations(false)), row_name);
INSTANTIATE_TEST_SUITE_P(EachOperation, MissingScript, ::testing::ValuesIn(operations(true)),
                         row_name);
INSTANTIATE_TEST_SUITE_P(EachOperation, ScriptProcess, ::testing::ValuesIn(operations(false)),
                         row_name);

// An operation added to the descriptions without its row here would have
// none of these tests.
TEST(OperationFailures, OneRowPerOperation) {
#define LYR_ID_NAME(id, result, member, texts, summary) #id,
    const char* const ids[] = {LYR_OPERATIONS(LYR_ID_NAME)};
#undef LYR_ID_NAME
    std::vector<int> rows(static_cast<std::size_t>(ID::COUNT), 0);
    for (const OPERATION& row : OPERATIONS) ++rows.at(static_cast<std::size_t>(row.id));
    for (std::size_t id = 0; id < rows.size(); ++id)
        EXPECT_EQ(rows[id], 1) << ids[id];
}

// The process the script saw, as its pid file says; "" when it did not run.
std::string pid_seen(const fs::path& pid_file) {
    return fs::exists(pid_file) ? read_text(pid_file) : "";
}

const std::string HOST_PID = std::to_string(getpid());

TEST_P(ScriptProcess, IsAChildUnderIsolationAndTheHostOtherwise) {
    const fs::path pid_file = tree.root() / "pid";
    install("import os\n"
            "def " + std::string(row.function) + "(*args):\n"
            "    with open('" + pid_file.string() + "', 'w') as pid:\n"
            "        pid.write(str(os.getpid()))\n");
    for (const char* lifetime : {"isolated", "fresh"}) {
        SCOPED_TRACE(lifetime);
        fs::remove(pid_file);
        ScopedEnv chosen("LYR_PYTHON_INTERPRETER", lifetime);
        OUTS outs;
        StderrCapture err;  // the script's None is no result of any operation
        try {
            row.call(outs);
        } catch (const std::exception&) {
            // get_vek_root_key requires True; the script has run by then.
        }
        const std::string pid = pid_seen(pid_file);
        ASSERT_FALSE(pid.empty()) << err.text();
        if (std::string(lifetime) == "isolated")
            EXPECT_NE(pid, HOST_PID);
        else
            EXPECT_EQ(pid, HOST_PID);
    }
}

// The script runner, which has no row: a whole script and a statement.
TEST(ScriptRunnerProcess, IsAChildUnderIsolationAndTheHostOtherwise) {
    ProgrammerTree tree;
    const fs::path pid_file = tree.root() / "pid";
    const std::string write_pid =
        "import os; open('" + pid_file.string() + "', 'w').write(str(os.getpid()))";
    const std::string script = tree.script("work/pid.py", write_pid + "\n").string();
    const std::vector<std::vector<const char*>> command_lines = {
        {script.c_str(), nullptr}, {"-c", write_pid.c_str(), nullptr}};
    for (const char* lifetime : {"isolated", "fresh"}) {
        for (std::vector<const char*> argv : command_lines) {
            SCOPED_TRACE(std::string(lifetime) + " " + argv[0]);
            fs::remove(pid_file);
            ScopedEnv chosen("LYR_PYTHON_INTERPRETER", lifetime);
            EXPECT_TRUE(LYR_PYTHON_MGR::run_python_file(static_cast<int>(argv.size()) - 1,
                                                        argv.data()));
            const std::string pid = pid_seen(pid_file);
            ASSERT_FALSE(pid.empty());
            if (std::string(lifetime) == "isolated")
                EXPECT_NE(pid, HOST_PID);
            else
                EXPECT_EQ(pid, HOST_PID);
        }
    }
}

TEST_P(OperationFailure, ModuleThatCannotBeImportedPrintsTracebackThenTheModuleName) {
    install("import lyr_no_such_module\n");
    OUTS outs;
    StderrCapture err;
    EXPECT_EQ(outcome(outs), row.failed);
    const std::vector<std::string> lines = err.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Traceback (most recent call last):");
    // Python's traceback ends with its error; the library's lines follow and
    // nothing else.
    const auto first_error = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("Error", 0) == 0;
    });
    ASSERT_NE(first_error, lines.begin());
    EXPECT_EQ(*(first_error - 1), "ModuleNotFoundError: No module named 'lyr_no_such_module'");
    EXPECT_EQ(std::vector<std::string>(first_error, lines.end()), row.import_lines);
}

TEST_P(OperationFailure, FunctionThatCannotBeFoundPrintsThePythonErrorThenTheFunction) {
    install("def unrelated(*args):\n    pass\n");
    OUTS outs;
    StderrCapture err;
    EXPECT_EQ(outcome(outs), row.failed);
    std::vector<std::string> expected = {std::string("AttributeError: module '") + row.module +
                                         "' has no attribute '" + row.function + "'"};
    expected.insert(expected.end(), row.find_lines.begin(), row.find_lines.end());
    EXPECT_EQ(err.lines(), expected);
}

TEST_P(MissingScript, IsAnInternalErrorAndTheNextCallWorks) {
    std::string missing = row.missing;
    const std::string root = "{root}";
    if (missing.find(root) != std::string::npos)
        missing.replace(missing.find(root), root.size(), tree.root().string());
    const int threads = thread_count();
    OUTS outs;
    {
        StderrCapture err;
        EXPECT_INTERNAL_ERROR(row.call(outs), missing);
        EXPECT_EQ(err.text(), "");
    }
    EXPECT_EQ(changed(outs), row.changed_after_missing);
    // Nothing of the call is left: no interpreter, no listener.
    EXPECT_FALSE(py_is_active());
    EXPECT_EQ(thr_thread_count(), 0u);
    EXPECT_EQ(thread_count(), threads);

    // The next call runs its script, and where the operation listens its
    // listener hears the script.
    install(std::string(REASONS_PY) + "def " + row.function +
            "(*args):\n"
            "    try:\n"
            "        send_reasons('heard')\n"
            "    except OSError:\n"
            "        pass  # this operation does not listen\n"
            "    raise ValueError('after the error')\n");
    OUTS next;
    StderrCapture err;
    EXPECT_EQ(outcome(next), row.failed);
    const std::string text = err.text();
    EXPECT_EQ(error_lines(text), row.raise_lines) << text;
    EXPECT_EQ(thread_count(), threads);
}

}  // namespace
