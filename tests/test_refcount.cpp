// Python references across many calls of one resident interpreter, counted
// by the debug interpreter (tools/debug-python): after a warm-up, batches of
// calls on every path (success, raising with and without reasons, results of
// the wrong type, internal errors caught by the caller) must leave
// sys.gettotalrefcount() where it was, give or take a small slack. A
// reference the library forgets to release, on any path, grows the count
// by at least one per batch. Skipped where sys.gettotalrefcount does not
// exist (every interpreter but a debug build).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "host/ozk_msg.h"
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

#include <fstream>

using namespace lyr_test;

namespace {

// Keeps the posted messages off standard error.
class SILENT_REPORT final : public MSG_REPORT {
public:
    bool report(const MSG_POST&) override {
        ++count;
        return true;
    }
    int count = 0;
};

class RefcountDebug : public ::testing::Test {
protected:
    void SetUp() override {
        tree.common_function(EVERY_PATH_COMMON_FUNCTIONS_PY);
        tree.script(tree.work() / "signer.py", std::string(REASONS_PY) + EVERY_PATH_SIGNER_PY);
        previous_ = msg_set_active_report(&report);
    }
    void TearDown() override { msg_set_active_report(previous_); }

    // sys.gettotalrefcount() after a collection, read inside the embedded
    // interpreter by one statement whose text never changes (so that it is
    // compiled once); -1 when the interpreter is not a debug build.
    long total_refcount() {
        const fs::path out = tree.root() / "refcount.txt";
        const std::string statement =
            "import gc, sys; gc.collect()\nwith open(r'" + out.string() +
            "', 'w') as f: f.write(str(sys.gettotalrefcount() if hasattr(sys, "
            "'gettotalrefcount') else -1))";
        const char* argv[] = {"-c", statement.c_str()};
        if (!LYR_PYTHON_MGR::run_python_file(2, argv)) return -2;
        std::ifstream in(out);
        long count = -2;
        in >> count;
        return count;
    }

    static void modify(const char* data, std::vector<std::string> options = {"--opt=1"}) {
        std::uint32_t size = 0;
        const std::string bytes(data);
        delete[] LYR_PYTHON_MGR::modify_bitstream(
            reinterpret_cast<const unsigned char*>(bytes.data()),
            static_cast<std::uint32_t>(bytes.size()), size, "signer.py", "sign",
            std::move(options));
    }

    // One call of every kind; internal errors are caught as a host would.
    static void batch() {
        StderrCapture quiet;  // tracebacks and printed errors
        EXPECT_EQ(LYR_PYTHON_MGR::query_opn_enum(7), "PART-7");
        EXPECT_EQ(LYR_PYTHON_MGR::query_opn_enum(4294967295u), "");  // raises
        EXPECT_EQ(LYR_PYTHON_MGR::query_opn_enum(0), "");            // wrong type
        EXPECT_EQ(LYR_PYTHON_MGR::query_opn_name("abc"), 3u);
        EXPECT_EQ(LYR_PYTHON_MGR::query_opn_name("big"), 4294967295u);
        EXPECT_EQ(LYR_PYTHON_MGR::get_username("x"), "user-x");

        std::uint32_t width = 0, depth = 0, size = 0;
        unsigned char* mif = LYR_PYTHON_MGR::read_mif("m.mif", true, width, depth, size);
        EXPECT_EQ(size, 700u);
        delete[] mif;
        EXPECT_INTERNAL_ERROR(LYR_PYTHON_MGR::read_mif("not-a-list", false, width, depth, size),
                              "return_size == 3");

        std::uint32_t key_size = 0;
        unsigned char* key = LYR_PYTHON_MGR::get_vek_root_key("k.vek", key_size, "--key");
        EXPECT_EQ(key_size, 32u);
        delete[] key;
        EXPECT_INTERNAL_ERROR(LYR_PYTHON_MGR::get_vek_root_key("false", key_size, ""),
                              "pResult == Py_True");

        modify("abc");
        modify("raise");
        modify("quiet");
        modify("bytes");
        // Raised while the interpreter is taken, before the module is imported.
        EXPECT_INTERNAL_ERROR(modify("abc", {"--opt=1", ""}),
                              "Argument at index 1 cannot be empty string");
    }

    ProgrammerTree tree;
    ScopedEnv resident{"LYR_PYTHON_INTERPRETER", "resident"};
    SILENT_REPORT report;

private:
    MSG_REPORT* previous_ = nullptr;
};

TEST_F(RefcountDebug, CallsOnEveryPathLeaveTheTotalReferenceCount) {
    const long first = total_refcount();
    ASSERT_NE(first, -2) << "the measuring statement failed";
    if (first == -1) GTEST_SKIP() << "not a debug interpreter (no sys.gettotalrefcount)";
#if !defined(Py_REF_DEBUG)
    // The reference-count macros inlined into the library would not keep
    // the total, and every release by the library would look like a leak.
    FAIL() << "debug interpreter, but the library was compiled without Py_DEBUG";
#endif

    // Warm-up: first imports (socket, for the reasons), the interpreter's
    // caches and the library's compiled statements.
    for (int i = 0; i < 3; ++i) batch();
    const long before = total_refcount();
    constexpr int BATCHES = 20;
    for (int i = 0; i < BATCHES; ++i) batch();
    const long after = total_refcount();
    RecordProperty("refcount_growth", static_cast<int>(after - before));

    // A reference forgotten on one path of one call grows the count by
    // BATCHES; the slack takes the interpreter's own small fluctuations.
    EXPECT_LE(after - before, 10) << "before " << before << ", after " << after;
    EXPECT_GT(report.count, 0) << "the failing calls posted nothing";
}

}  // namespace
