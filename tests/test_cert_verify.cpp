// verify_compact_cert_keychain: the two-argument overload runs
// ccert_signer.pyc below the unshipped python directory, the three-argument
// one a script the caller names below the common python directory. A failed
// verification raises.
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

#include <fstream>
#include <sstream>

using namespace lyr_test;

namespace {

// Both overloads report this same condition text, so one constant serves every bad block below.
const char* const CONTENT_TEXT =
    "content != nullptr && content_size > 0 && (content_size % 8) == 0";

// Which overload a case runs: the two-argument one, or the three-argument
// one with SCRIPT below the common python directory.
struct OVERLOAD {
    const char* name;
    // Besides naming the file, this field selects the overload in verify() and the directory in
    // script_file().
    const char* script;  // null: the two-argument overload
    // Used twice: verifier() defines a function of this name, and failure_line() expects it in the
    // message.
    const char* function;
    // The script's file name without directory and extension, as it appears in messages and in
    // __name__.
    const char* module;
};

const OVERLOAD CCERT_SIGNER{"ccert_signer", nullptr, "external_verify_function", "ccert_signer"};
const OVERLOAD MIREL_SIGN{"mirel_sign.py", "mirel_sign.py", "external_verify_ccert_function",
                          "mirel_sign"};
const OVERLOAD BOTH[] = {CCERT_SIGNER, MIREL_SIGN};

class CertVerify : public ::testing::Test {
protected:
    ProgrammerTree tree;

    // Has to give the path where the library itself looks for the script, because verifier()
    // writes there and a test compares the result with __file__.
    fs::path script_file(const OVERLOAD& o) const {
        return o.script ? tree.common() / "python" / o.script
                        : tree.unshipped() / "python/ccert_signer.pyc";
    }
    // `body` is the function's body, indented.
    void verifier(const OVERLOAD& o, const std::string& body,
                  const std::string& prelude = "") const {
        // The body is appended directly after the def line, so unindented text would be a Python
        // syntax error. The prelude goes before the def, at module level, which is where imports
        // and helper functions belong.
        const fs::path file = script_file(o);
        tree.script(file, prelude + "def " + o.function + "(text):\n" + body);
        // Tests rewrite the same script several times in quick succession. Python accepts cached
        // bytecode when the source's size and its time in whole seconds match, so an old body
        // could run in place of the new one.
        fs::remove_all(file.parent_path() / "__pycache__");
    }
    bool verify(const OVERLOAD& o, unsigned char* content, std::uint32_t size) const {
        return o.script ? LYR_PYTHON_MGR::verify_compact_cert_keychain(o.script, content, size)
                        : LYR_PYTHON_MGR::verify_compact_cert_keychain(content, size);
    }
    std::string failure_line(const OVERLOAD& o) const {
        // Has no line break at the end, so that callers can append either just that or the reason
        // lines as well.
        return std::string("Error (20351): Fail to execute function ") + o.function +
               " in file " + o.module;
    }
};

// The bad blocks are tried before this test writes a script, so the refusal does not depend on
// one.
TEST_F(CertVerify, ContentBlockMustBeAPositiveMultipleOfEight) {
    BYTES block(16, 0x33);
    struct CASE {
        unsigned char* content;
        std::uint32_t size;
    };
    // Size 0 is not positive, while 4 and 12 both leave a remainder of 4 when divided by 8. The
    // last row pairs a valid size with a null pointer, so each part of the condition fails on its
    // own.
    const CASE cases[] = {{block.data(), 0}, {block.data(), 4}, {block.data(), 12},
                          {nullptr, 8}};
    for (const OVERLOAD& o : BOTH)
        for (const CASE& c : cases)
            EXPECT_INTERNAL_ERROR(verify(o, c.content, c.size), CONTENT_TEXT);

    // An empty script name is reported before a bad block.
    EXPECT_INTERNAL_ERROR(LYR_PYTHON_MGR::verify_compact_cert_keychain("", nullptr, 0),
                          "!script.empty()");
    EXPECT_INTERNAL_ERROR(LYR_PYTHON_MGR::verify_compact_cert_keychain("", block.data(), 8),
                          "!script.empty()");

    // The counterpart: the same buffer with size 8 is accepted, and a body of "pass", which
    // returns None, counts as success.
    for (const OVERLOAD& o : BOTH) {
        verifier(o, "    pass\n");
        EXPECT_TRUE(verify(o, block.data(), 8)) << o.name;
    }
}

TEST_F(CertVerify, ScriptSeesTheBlockAsHexTextAndItsOwnPath) {
    // Holds values that would suffer if the block travelled as plain text: zeros at the start,
    // middle and end, a line break pair, both quote characters and a backslash.
    const BYTES block = {0x00, 0x10, 0xff, 0x7f, 0x80, 0x00, 0x0d, 0x0a,
                         0x22, 0x5c, 0x27, 0x00, 0x00, 0x00, 0x00, 0x01};
    for (const OVERLOAD& o : BOTH) {
        // The script reports through seen.txt in the work directory, as its return value is not
        // passed on. Converting the text from hex and back normalises it, so the case of the hex
        // digits is not fixed by this test.
        verifier(o,
                 "    with open('seen.txt', 'w') as f:\n"
                 "        f.write(repr((__name__, __file__, sys.argv, type(text).__name__,\n"
                 "                      bytes.fromhex(text).hex())))\n",
                 "import sys\n");
        // The library gets a copy, so that the original remains for comparison after the call.
        BYTES copy = block;
        StderrCapture err;
        EXPECT_TRUE(verify(o, copy.data(), 16)) << o.name;
        EXPECT_EQ(err.text(), "");
        const std::string path = script_file(o).string();
        EXPECT_EQ(read_text(tree.work() / "seen.txt"),
                  std::string("('") + o.module + "', '" + path + "', ['" + path + "'], 'str', '" +
                      hex(block) + "')")
            << o.name;
        EXPECT_EQ(copy, block) << "the block is only read";
    }
}

TEST_F(CertVerify, ScriptBelowASubdirectoryIsImportedByItsFileName) {
    // The module is "chain_check" without "checks", so the directory part must not show up in the
    // failure message.
    const OVERLOAD nested{"checks/chain_check.py", "checks/chain_check.py",
                          "external_verify_ccert_function", "chain_check"};
    verifier(nested, "    raise ValueError('bad chain')\n");
    BYTES block(8, 1);
    StderrCapture err;
    EXPECT_FALSE(verify(nested, block.data(), 8));
    EXPECT_EQ(err.text(), failure_line(nested) + "\n");
}

TEST_F(CertVerify, AnyReturnedValueIsSuccessAndRaisingPostsTheReasons) {
    BYTES block(8, 1);
    for (const OVERLOAD& o : BOTH) {
        // All three values are false in Python. They still count as success, so a script can
        // reject a block only by raising.
        for (const char* value : {"None", "False", "0"}) {
            verifier(o, std::string("    return ") + value + "\n");
            StderrCapture err;
            EXPECT_TRUE(verify(o, block.data(), 8)) << o.name << " " << value;
            EXPECT_EQ(err.text(), "");
        }
        // The reasons are sent before the exception is raised. Each argument of send_reasons
        // becomes a line of its own, in the order given, after the line for the failed function.
        verifier(o,
                 "    send_reasons('root key revoked', 'chain: 2 of 3 keys')\n"
                 "    raise RuntimeError('verification failed')\n",
                 REASONS_PY);
        StderrCapture err;
        EXPECT_FALSE(verify(o, block.data(), 8)) << o.name;
        EXPECT_EQ(err.text(), failure_line(o) +
                                  "\nError (20353): root key revoked\n"
                                  "Error (20353): chain: 2 of 3 keys\n");
    }
}

// An absent script of either overload: test_operation_failures.cpp.
TEST_F(CertVerify, ScriptOfAnotherExtensionIsAnInternalError) {
    BYTES block(8, 1);
    // The file exists, so the error concerns its extension and not its absence.
    tree.write(tree.common() / "python/check.txt", "");
    // Counted before the failing call and compared after it: an internal error must not leave an
    // additional thread running.
    const int threads = thread_count();
    const std::string check_txt = tree.common().string() + "/python/check.txt";
    EXPECT_INTERNAL_ERROR(
        LYR_PYTHON_MGR::verify_compact_cert_keychain("check.txt", block.data(), 8),
        "Python script " + check_txt + " must have extension of .py or .pyc");
    EXPECT_EQ(thread_count(), threads);

    // The next call's listener hears its script.
    verifier(MIREL_SIGN, "    send_reasons('heard')\n    raise ValueError()\n", REASONS_PY);
    // A listener left over from the aborted call could take this reason away from the new one, so
    // the reason has to appear in the output here.
    StderrCapture err;
    EXPECT_FALSE(verify(MIREL_SIGN, block.data(), 8));
    EXPECT_EQ(err.text(), failure_line(MIREL_SIGN) + "\nError (20353): heard\n");
}

}  // namespace
