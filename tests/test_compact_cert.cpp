// Compact certificates: generate_compact_cert runs ccert_signer.pyc below the
// unshipped python directory, sign_compact_ccert runs mirel_sign.py below the
// common python directory. Both return a caller-owned buffer and its size.
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

#include <fstream>
#include <memory>
#include <sstream>

using namespace lyr_test;

namespace {

// The condition text an internal error must carry for a bad block. The two entry points state the
// same rule with different parameter names and null spellings, so each needs its own string.
const char* const CONTENT_TEXT_GENERATE =
    "content != NULL && content_size > 0 && (content_size % 8) == 0";
const char* const CONTENT_TEXT_SIGN =
    "unsign_content != nullptr && unsign_content_size > 0 && (unsign_content_size % 8) == 0";
// Both operations must report these same two texts for their key files. An empty path passes
// either condition, which is why call() can leave both keys out.
const char* const VKY_TEXT =
    "vky.empty() || (LYR_COMMON::match_extension(vky.c_str(), { \".vky\" }) && "
    "FIO_FILE_SYSTEM::exists(vky.c_str()))";
const char* const PEM_TEXT =
    "pem.empty() || (LYR_COMMON::match_extension(pem.c_str(), { \".pem\" }) && "
    "FIO_FILE_SYSTEM::exists(pem.c_str()))";

// A block whose bytes include zeros and the characters that need escaping in
// a text.
BYTES sample_block() {
    // Sixteen bytes, so the block also passes the multiple-of-eight check. 0x0a, 0x22, 0x27 and
    // 0x5c are newline, double quote, apostrophe and backslash.
    return {0x00, 0x01, 0x7f, 0x80, 0xff, 0x00, 0x0a, 0x22,
            0x27, 0x5c, 0x10, 0x20, 0x00, 0x00, 0xab, 0xcd};
}

// Selects the entry point in call(), so that one test body can put the same demands on both.
enum class OP { GENERATE, SIGN };

const char* name_of(OP op) { return op == OP::GENERATE ? "generate" : "sign"; }

// Gives each test a tree of its own and stub scripts at the two paths the entry points load. The
// scripts open result.txt, seen.txt and ran.txt by bare name, so the tests rely on the current
// directory being tree.work().
class CompactCert : public ::testing::Test {
protected:
    ProgrammerTree tree;

    std::string signer_path() const {
        return tree.unshipped().string() + "/python/ccert_signer.pyc";
    }
    std::string mirel_path() const { return tree.common().string() + "/python/mirel_sign.py"; }

    void signer(const std::string& source) const { tree.script(signer_path(), source); }
    void mirel(const std::string& source) const {
        tree.script(mirel_path(), source);
        // A rewritten source must not be served from the bytecode cached for
        // the previous text.
        fs::remove_all(fs::path(mirel_path()).parent_path() / "__pycache__");
    }

    // Both scripts return the value of the expression in result.txt.
    void scripts_returning_result_file() const {
        // The file is evaluated inside the function, at call time. A test can therefore change the
        // result between calls by rewriting result.txt, without replacing a module that may
        // already be imported.
        signer("def external_sign_function(*args):\n"
               "    with open('result.txt') as f:\n"
               "        return eval(f.read())\n");
        mirel("def external_ccert_sign_function(text):\n"
              "    with open('result.txt') as f:\n"
              "        return eval(f.read())\n");
    }
    void result_expression(const std::string& expression) const {
        tree.write(tree.work() / "result.txt", expression);
    }

    // Only generate takes the two numbers; 1 and 2 are fillers for tests that do not look at them.
    // The caller must release the result with delete[], which the tests do through
    // unique_ptr<unsigned char[]>.
    unsigned char* call(OP op, std::uint32_t& size, unsigned char* content,
                        std::uint32_t content_size, const std::string& vky = "",
                        const std::string& pem = "") const {
        return op == OP::GENERATE
                   ? LYR_PYTHON_MGR::generate_compact_cert(size, 1, 2, content, content_size, vky,
                                                           pem)
                   : LYR_PYTHON_MGR::sign_compact_ccert(size, content, content_size, vky, pem);
    }
};

TEST_F(CompactCert, ContentBlockMustBeAPositiveMultipleOfEight) {
    // No script exists: a check that came after the script lookup would
    // report the missing script instead.
    BYTES block(16, 0x5a);
    struct CASE {
        unsigned char* content;
        std::uint32_t size;
    };
    // Zero is a multiple of eight but not positive, 4 is less than one unit, and 12 leaves a
    // remainder of 4. The null pointer is tried with a valid size as well, so that the pointer
    // check is exercised by itself.
    const CASE cases[] = {{block.data(), 0}, {block.data(), 4}, {block.data(), 12},
                          {nullptr, 8}, {nullptr, 0}};
    for (const CASE& c : cases) {
        // 55 is a marker value: a call rejected for its arguments must leave the caller's size
        // untouched, unlike a call whose script fails, which sets it to 0.
        std::uint32_t size = 55;
        EXPECT_INTERNAL_ERROR(call(OP::GENERATE, size, c.content, c.size),
                              CONTENT_TEXT_GENERATE);
        EXPECT_INTERNAL_ERROR(call(OP::SIGN, size, c.content, c.size), CONTENT_TEXT_SIGN);
        EXPECT_EQ(size, 55u) << "count " << c.size;
    }

    // Eight bytes are accepted.
    scripts_returning_result_file();
    result_expression("bytearray(b'ok')");
    for (OP op : {OP::GENERATE, OP::SIGN}) {
        std::uint32_t size = 55;
        // Ownership is taken before the assertions, because a failing ASSERT returns from the test
        // at once and would leak a raw buffer.
        std::unique_ptr<unsigned char[]> out(call(op, size, block.data(), 8));
        ASSERT_NE(out, nullptr) << name_of(op);
        EXPECT_EQ(BYTES(out.get(), out.get() + size), (BYTES{'o', 'k'})) << name_of(op);
    }
}

TEST_F(CompactCert, KeyFilesAreCheckedVkyFirst) {
    // Either script would leave ran.txt behind if it were run, so the file's absence at the end
    // shows that the key checks come before the call into Python.
    signer("def external_sign_function(*args):\n    open('ran.txt', 'w').close()\n");
    mirel("def external_ccert_sign_function(text):\n    open('ran.txt', 'w').close()\n");
    // Empty files are enough here: the expected conditions look at the extension and at existence,
    // not at the content.
    tree.write(tree.work() / "k.vky", "");
    tree.write(tree.work() / "k.pem", "");
    struct CASE {
        const char* vky;
        const char* pem;
        const char* text;
    };
    const CASE cases[] = {
        {"k.pem", "k.vky", VKY_TEXT},      // both wrong: vky is reported
        {"k.pem", "", VKY_TEXT},           // an existing .pem file given as vky
        {"absent.vky", "", VKY_TEXT},      // a .vky that does not exist
        {"k.vky", "k.vky", PEM_TEXT},      // an existing .vky file given as pem
        {"", "absent.pem", PEM_TEXT},      // a .pem that does not exist
    };
    // A valid block, so that the call gets past the content check and the key condition is the one
    // reported.
    BYTES block(8, 1);
    for (const CASE& c : cases) {
        for (OP op : {OP::GENERATE, OP::SIGN}) {
            std::uint32_t size = 55;
            EXPECT_INTERNAL_ERROR(call(op, size, block.data(), 8, c.vky, c.pem), c.text);
            EXPECT_EQ(size, 55u) << name_of(op) << " vky=" << c.vky << " pem=" << c.pem;
        }
    }
    // Checked once for all ten calls, since nothing removes the file in between.
    EXPECT_FALSE(fs::exists(tree.work() / "ran.txt"));
}

TEST_F(CompactCert, GenerateHandsNumbersHexTextAndKeyPathsToTheScript) {
    // Decoding the text and encoding it again yields lower-case digits whatever case was passed.
    // The test thus pins the bytes and the type str, but not the case of the digits.
    signer("def external_sign_function(a0, a1, text, vky, pem):\n"
           "    with open('seen.txt', 'w') as f:\n"
           "        f.write(repr((a0, a1, type(text).__name__, bytes.fromhex(text).hex(),\n"
           "                      vky, pem)))\n"
           "    return bytearray(b'done')\n");
    tree.write(tree.work() / "k.vky", "");
    tree.write(tree.work() / "k.pem", "");
    BYTES block = sample_block();
    struct CASE {
        std::uint32_t int_arg0, int_arg1;
        const char* vky;
        const char* pem;
        std::string seen;
    };
    // The unsigned arguments reach the script as signed 32-bit numbers: 4294967295 becomes -1 and
    // 2147483648 becomes -2147483648, while 2147483647 is the largest value that stays as it is.
    const CASE cases[] = {
        {4294967295u, 2147483647u, "k.vky", "k.pem",
         "(-1, 2147483647, 'str', '" + hex(block) + "', 'k.vky', 'k.pem')"},
        {2147483648u, 0, "", "",
         "(-2147483648, 0, 'str', '" + hex(block) + "', '', '')"},
    };
    for (const CASE& c : cases) {
        std::uint32_t size = 55;
        StderrCapture err;
        std::unique_ptr<unsigned char[]> out(LYR_PYTHON_MGR::generate_compact_cert(
            size, c.int_arg0, c.int_arg1, block.data(), static_cast<std::uint32_t>(block.size()),
            c.vky, c.pem));
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(read_text(tree.work() / "seen.txt"), c.seen);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(BYTES(out.get(), out.get() + size), (BYTES{'d', 'o', 'n', 'e'}));
    }
}

TEST_F(CompactCert, SignPassesKeyFilesAsOptionsAndTheBlockAsHexText) {
    // Taking *args lets the script record how many arguments it got, which must be exactly one.
    // sys.argv is read inside the function, so it shows the options of the current call and not
    // those present at import.
    mirel("import sys\n"
          "def external_ccert_sign_function(*args):\n"
          "    with open('seen.txt', 'w') as f:\n"
          "        f.write('\\n'.join(sys.argv) + '\\n')\n"
          "        f.write(repr((len(args), type(args[0]).__name__,\n"
          "                      bytes.fromhex(args[0]).hex())))\n"
          "    return bytearray(b'signed')\n");
    tree.write(tree.work() / "k.vky", "");
    tree.write(tree.work() / "k.pem", "");
    BYTES block = sample_block();
    const std::string call_seen = "(1, 'str', '" + hex(block) + "')";
    struct CASE {
        const char* vky;
        const char* pem;
        std::string argv;
    };
    // A missing key is still passed as an option with nothing after the equals sign. Both options
    // are present in every case, vky first, after the script's own path.
    const CASE cases[] = {
        {"k.vky", "k.pem", mirel_path() + "\n--vky=k.vky\n--pem=k.pem\n"},
        {"", "", mirel_path() + "\n--vky=\n--pem=\n"},
        {"", "k.pem", mirel_path() + "\n--vky=\n--pem=k.pem\n"},
    };
    for (const CASE& c : cases) {
        std::uint32_t size = 55;
        StderrCapture err;
        std::unique_ptr<unsigned char[]> out(LYR_PYTHON_MGR::sign_compact_ccert(
            size, block.data(), static_cast<std::uint32_t>(block.size()), c.vky, c.pem));
        EXPECT_EQ(err.text(), "");
        // The script opens seen.txt with mode 'w', so each comparison sees the record of the
        // latest call alone: the argv lines, then the tuple.
        EXPECT_EQ(read_text(tree.work() / "seen.txt"), c.argv + call_seen);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(size, 6u);
    }
}

TEST_F(CompactCert, ResultIsCopiedExactlyIntoACallerOwnedBuffer) {
    scripts_returning_result_file();
    BYTES block(8, 3);
    for (OP op : {OP::GENERATE, OP::SIGN}) {
        // An empty bytearray is a success that yields a null pointer and size 0. A failed call
        // returns the same pair, so only the empty error output tells the two apart.
        for (std::size_t n : {std::size_t{0}, std::size_t{16}, std::size_t{4096}}) {
            // The bytes run 0, 85, 170, 0 and so on, and must agree with pattern(n). The zeros,
            // starting with the very first byte, would cut short a copy that treated the result as
            // a C string.
            result_expression("bytearray(i % 3 * 85 for i in range(" + std::to_string(n) + "))");
            std::uint32_t size = 55;
            StderrCapture err;
            unsigned char* out = call(op, size, block.data(), 8);
            std::unique_ptr<unsigned char[]> owned(out);
            EXPECT_EQ(err.text(), "") << name_of(op) << " " << n;
            EXPECT_EQ(size, n) << name_of(op);
            if (n == 0) {
                EXPECT_EQ(out, nullptr) << name_of(op);
            } else {
                ASSERT_NE(out, nullptr) << name_of(op) << " " << n;
                EXPECT_EQ(BYTES(out, out + size), pattern(n)) << name_of(op) << " " << n;
            }
        }
    }
}

TEST_F(CompactCert, ResultOfAnotherTypeIsAFailedCallWithOneError) {
    scripts_returning_result_file();
    BYTES block(8, 3);
    struct CASE {
        const char* expression;
        const char* type;
    };
    // Even bytes, which holds the same kind of data, is refused: the result must be a bytearray.
    // Each case must give one error line naming the actual type.
    const CASE cases[] = {{"bytes(16)", "bytes"}, {"None", "NoneType"}};
    for (const CASE& c : cases) {
        result_expression(c.expression);
        for (OP op : {OP::GENERATE, OP::SIGN}) {
            const std::string function =
                op == OP::GENERATE ? "external_sign_function" : "external_ccert_sign_function";
            std::uint32_t size = 55;
            StderrCapture err;
            unsigned char* out = call(op, size, block.data(), 8);
            std::unique_ptr<unsigned char[]> owned(out);
            EXPECT_EQ(out, nullptr);
            // The script did run here, so the size is reset from 55 to 0 instead of being left
            // alone.
            EXPECT_EQ(size, 0u);
            EXPECT_EQ(err.text(), "Error: Python function " + function +
                                      " returned an object of type " + c.type +
                                      " where a bytearray was expected\n")
                << name_of(op) << " " << c.expression;
        }
    }
}

TEST_F(CompactCert, RaisingScriptPostsFailureThenEachReason) {
    // The second reason contains blanks, parentheses and an exclamation mark, characters that the
    // separator between reasons uses too. It must still arrive as one message.
    const std::string body =
        "    send_reasons('key chain broken', 'signer (2) said: no!')\n"
        "    raise RuntimeError('not signed')\n";
    signer(std::string(REASONS_PY) + "def external_sign_function(*args):\n" + body);
    mirel(std::string(REASONS_PY) + "def external_ccert_sign_function(text):\n" + body);
    BYTES block(8, 3);
    for (OP op : {OP::GENERATE, OP::SIGN}) {
        // The failure message names the function and the module without its extension, so the
        // expected text differs per operation. The reasons that follow it are the same for both.
        const std::string failure =
            op == OP::GENERATE
                ? "Error (20351): Fail to execute function external_sign_function in file "
                  "ccert_signer\n"
                : "Error (20351): Fail to execute function external_ccert_sign_function in file "
                  "mirel_sign\n";
        std::uint32_t size = 55;
        StderrCapture err;
        unsigned char* out = call(op, size, block.data(), 8);
        std::unique_ptr<unsigned char[]> owned(out);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(size, 0u);
        // The Python error itself is not printed.
        EXPECT_EQ(err.text(), failure +
                                  "Error (20353): key chain broken\n"
                                  "Error (20353): signer (2) said: no!\n")
            << name_of(op);
    }
}

}  // namespace
