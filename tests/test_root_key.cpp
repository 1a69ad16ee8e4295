// get_vek_root_key: the common-function script fills a 32-byte bytearray in
// place; the library copies the key out and wipes the bytearray.
//
// Whether the bytearray was wiped is seen from inside Python: the script
// registers an atexit function holding the bytearray, and atexit functions
// run when the call gives the interpreter back (at its reset when resident,
// at Py_FinalizeEx when fresh), after the library is done with the object.
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

#include <fstream>
#include <memory>
#include <sstream>

using namespace lyr_test;

namespace {

const std::string FAILURE_LINE =
    "Error (20351): Fail to execute function get_vek_root_key in file "
    "lyr_python_common_function";

// KEY holds zero bytes inside, so a copy that stops at a zero byte shows.
BYTES expected_key() {
    BYTES key = {0x00, 0xff};
    for (unsigned char b = 1; b <= 30; ++b) key.push_back(b);
    key[17] = 0x00;
    return key;
}

// The script records what it was given, arranges the after-call check and
// then runs `tail`.
std::string key_script(const std::string& tail) {
    return std::string(REASONS_PY) + R"PY(
import atexit
KEY = bytes([0, 255] + list(range(1, 31)))
KEY = KEY[:17] + b'\0' + KEY[18:]
def get_vek_root_key(vek_file, key_argument, key):
    with open('seen.txt', 'w') as f:
        f.write(repr((vek_file, key_argument, type(key).__name__, bytes(key))))
    def after():
        with open('after.txt', 'w') as f:
            f.write(bytes(key).hex())
    atexit.register(after)
)PY" + tail;
}

class RootKey : public ::testing::Test {
protected:
    ProgrammerTree tree;
    std::string after() const { return read_text(tree.work() / "after.txt"); }
    std::string seen() const { return read_text(tree.work() / "seen.txt"); }
};

const std::string ZERO_KEY_REPR = "b'" + [] {
    std::string text;
    for (int i = 0; i < 32; ++i) text += "\\x00";
    return text;
}() + "'";

TEST_F(RootKey, WrittenKeyComesBackAndTheBytearrayIsWiped) {
    tree.common_function(key_script("    key[:] = KEY\n    return True\n"));
    std::uint32_t size = 77;
    StderrCapture err;
    std::unique_ptr<unsigned char[]> key(
        LYR_PYTHON_MGR::get_vek_root_key("absent/file.vek", size, "argument two"));
    EXPECT_EQ(err.text(), "");
    // The file is neither tested nor made absolute.
    EXPECT_EQ(seen(), "('absent/file.vek', 'argument two', 'bytearray', " + ZERO_KEY_REPR + ")");
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(size, 32u);
    EXPECT_EQ(BYTES(key.get(), key.get() + 32), expected_key());
    EXPECT_EQ(after(), std::string(64, '0'));
}

TEST_F(RootKey, TrueWithoutWritingGivesThirtyTwoZeros) {
    tree.common_function(key_script("    return True\n"));
    std::uint32_t size = 77;
    std::unique_ptr<unsigned char[]> key(LYR_PYTHON_MGR::get_vek_root_key("k.vek", size, ""));
    EXPECT_EQ(seen(), "('k.vek', '', 'bytearray', " + ZERO_KEY_REPR + ")");
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(size, 32u);
    EXPECT_EQ(BYTES(key.get(), key.get() + 32), BYTES(32, 0));
}

TEST_F(RootKey, RaisingScriptGivesNullAndPostsAfterTheListener) {
    tree.common_function(key_script("    key[:] = KEY\n"
                                    "    send_reasons('vek file unreadable')\n"
                                    "    raise OSError('no key')\n"));
    std::uint32_t size = 77;
    StderrCapture err;
    unsigned char* key = LYR_PYTHON_MGR::get_vek_root_key("k.vek", size, "");
    std::unique_ptr<unsigned char[]> owned(key);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(err.text(), FAILURE_LINE + "\nError (20353): vek file unreadable\n");
    EXPECT_EQ(after(), std::string(64, '0'));
}

TEST_F(RootKey, ResultOtherThanTrueIsAnInternalError) {
    struct CASE {
        const char* result;
        const char* text;
    };
    const CASE cases[] = {{"False", "pResult == Py_True"},
                          {"1", "PyBool_Check(pResult)"},
                          {"None", "PyBool_Check(pResult)"}};
    for (const CASE& c : cases) {
        tree.common_function(key_script(std::string("    key[:] = KEY\n    return ") + c.result +
                                        "\n"));
        fs::remove(tree.work() / "after.txt");
        std::uint32_t size = 77;
        EXPECT_INTERNAL_ERROR(LYR_PYTHON_MGR::get_vek_root_key("k.vek", size, ""), c.text);
        EXPECT_EQ(size, 0u) << c.result;
        EXPECT_EQ(after(), std::string(64, '0')) << c.result;
    }
}

TEST_F(RootKey, ChangedBytearrayLengthFailsTheCall) {
    for (int length : {16, 64, 0}) {
        tree.common_function(key_script("    key[:] = b'\\x5a' * " + std::to_string(length) +
                                        "\n    return True\n"));
        fs::remove(tree.work() / "after.txt");
        std::uint32_t size = 77;
        StderrCapture err;
        unsigned char* key = LYR_PYTHON_MGR::get_vek_root_key("k.vek", size, "");
        std::unique_ptr<unsigned char[]> owned(key);
        EXPECT_EQ(key, nullptr) << length;
        EXPECT_EQ(size, 0u) << length;
        EXPECT_EQ(err.text(),
                  "Error: Python function get_vek_root_key changed the length of its key "
                  "bytearray from 32 to " +
                      std::to_string(length) + " bytes\n");
        // Whatever it holds now is wiped too.
        EXPECT_EQ(after(), std::string(2 * length, '0')) << length;
    }
}

TEST_F(RootKey, EmptyVekFileIsAnInternalError) {
    tree.common_function(key_script("    return True\n"));
    std::uint32_t size = 77;
    EXPECT_INTERNAL_ERROR(LYR_PYTHON_MGR::get_vek_root_key("", size, "x"),
                          "No VEK file is specified");
    EXPECT_EQ(size, 77u);
    EXPECT_FALSE(fs::exists(tree.work() / "seen.txt"));
}

}  // namespace
