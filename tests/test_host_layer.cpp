// The host layer as the library relies on it: text splitting, extensions,
// hex text, formatting into an output that is also an argument, directories
// read from the environment, paths and printed messages.
#include "host/lyr_common.h"
#include "host/ozk_fio.h"
#include "host/ozk_mem.h"
#include "programmer_tree.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

using namespace lyr_test;

namespace {

// The separator is eleven characters, a blank at each end included, and only the whole run of them
// cuts. It has no percent sign, so the case below with "$%^" stays in one piece.
const std::string SEP = " !@#$^&*() ";

// The arguments that the failure-reason completion passes.
std::vector<std::string> split_reasons(const std::string& text) {
    // 4294967295 is the greatest 32-bit unsigned value. The tests below pin the result for exactly
    // this set of arguments, so changing one here changes what they all check.
    return LYR_COMMON::split_string(text, SEP, true, false, 4294967295u, {}, "", true);
}

TEST(SplitString, CutsAtTheWholeSeparatorKeepingEmptyAndUntrimmedPieces) {
    using V = std::vector<std::string>;
    // A text with n separators gives n + 1 pieces, so the separator alone gives two empty ones,
    // and two in a row leave an empty piece between their neighbours.
    const struct {
        std::string text;
        V pieces;
    } cases[] = {
        {"one", {"one"}},
        {"a" + SEP + "b", {"a", "b"}},
        {"a" + SEP + "b" + SEP + "c", {"a", "b", "c"}},
        {SEP + "a", {"", "a"}},
        {"a" + SEP, {"a", ""}},
        {"a" + SEP + SEP + "b", {"a", "", "b"}},
        {SEP, {"", ""}},
        // Blanks around a piece are part of it.
        {"  a  " + SEP + "\tb\n", {"  a  ", "\tb\n"}},
        // Parts of the separator are ordinary text.
        {"a !@#$^&*()b", {"a !@#$^&*()b"}},
        {"a ! b ( c ) d", {"a ! b ( c ) d"}},
        {"a !@#$%^&*() b", {"a !@#$%^&*() b"}},
        {"!@#$^&*()", {"!@#$^&*()"}},
        // After one separator, the rest starts without its leading blank.
        {"a" + SEP + "!@#$^&*() b", {"a", "!@#$^&*() b"}},
        // Zero bytes are kept; cutting at them is the caller's business.
        {std::string("a\0b", 3) + SEP + "c", {std::string("a\0b", 3), "c"}},
        // Quotes are not special with an empty quote text.
        {"\"a" + SEP + "b\"", {"\"a", "b\""}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_reasons(c.text), c.pieces) << c.text;
}

TEST(SplitString, ManyPiecesAreNotLimited) {
    std::string text;
    std::vector<std::string> expected;
    for (int i = 0; i < 300; ++i) {
        // The separator goes before each number but the first, so 300 numbers have 299 separators
        // and no empty piece at either end.
        if (i) text += SEP;
        text += std::to_string(i);
        expected.push_back(std::to_string(i));
    }
    EXPECT_EQ(split_reasons(text), expected);
}

TEST(MatchExtension, GivesThePositionOfTheExtensionComparedExactly) {
    const std::vector<std::string> script_extensions = {".py", ".pyc"};
    // The position counts from one, and 0 means that no extension matched. The whole extension
    // must agree: "tool.pyc" gives 2 although ".py" at position 1 begins it, and "tool.pyw" gives
    // 0.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"tool.py", 1},       {"tool.pyc", 2},   {"/a/b.c/tool.py", 1}, {"a.tar.pyc", 2},
        {"tool", 0},          {"tool.PY", 0},    {"tool.Pyc", 0},       {"tool.pyw", 0},
        {"tool.py ", 0},      {"tool.py/x", 0},  {"tool.pyo", 0},       {"", 0},
        {"tool_py", 0},       {"toolpy", 0},
    };
    for (const auto& [path, position] : cases)
        EXPECT_EQ(LYR_COMMON::match_extension(path, script_extensions), position) << path;
    EXPECT_EQ(LYR_COMMON::match_extension("k.vky", {".vky"}), 1u);
    EXPECT_EQ(LYR_COMMON::match_extension("k.pem", {".vky"}), 0u);
    // An empty list matches nothing, so even a name with an extension gives 0.
    EXPECT_EQ(LYR_COMMON::match_extension("tool.py", {}), 0u);
}

TEST(GetExtension, ReportsTheLastComponentsExtensionOrNull) {
    // A null second member means that no extension is expected. A lone final dot still counts as
    // one, a dot that begins the last component does not, and both kinds of slash end a directory,
    // so the dot in "dir.d" is passed over.
    const std::pair<const char*, const char*> cases[] = {
        {"tool.txt", ".txt"}, {"a.b.c", ".c"},        {"dir/tool.py", ".py"},
        {"tool.", "."},       {"tool", nullptr},      {"dir.d/tool", nullptr},
        {"dir.d\\tool", nullptr}, {".hidden", nullptr}, {"dir/.hidden", nullptr},
        {"", nullptr},
    };
    for (const auto& [name, extension] : cases) {
        const char* found = LYR_COMMON::get_extension(name);
        // The null case leaves the loop here because the checks below take the length of the
        // expected extension, which must not be null.
        if (!extension) {
            EXPECT_EQ(found, nullptr) << name;
            continue;
        }
        ASSERT_NE(found, nullptr) << name;
        // This compares the text, while the next check compares addresses. For "a.b.c" the
        // expected address is name + 5 - 2, the dot at index 3, so a copy of ".c" elsewhere would
        // fail.
        EXPECT_STREQ(found, extension) << name;
        // It points into the name, at the extension's dot.
        EXPECT_EQ(found, name + std::strlen(name) - std::strlen(extension)) << name;
    }
    EXPECT_EQ(LYR_COMMON::get_extension(nullptr), nullptr);
}

TEST(HexText, ReadsBackThroughBytesFromhex) {
    std::vector<unsigned char> all(256);
    // Counting down from 255 puts each byte value in the block once, at an index that differs from
    // the value.
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(255 - i);
    const std::string upper =
        LYR_COMMON::convert_byte_array_to_standard_hex_string(all.data(), 256, true, false);
    const std::string spaced =
        LYR_COMMON::convert_byte_array_to_standard_hex_string(all.data(), 256, false, true);
    // Python's fromhex takes digits of either case and skips blanks, so both forms must decode to
    // the same bytes. Its hex() then prints them in lower case without blanks, one line for each
    // form.
    const std::string out = run_python3("print(bytes.fromhex('" + upper + "').hex())\n"
                                        "print(bytes.fromhex('" + spaced + "').hex())\n");
    EXPECT_EQ(out, hex(all) + "\n" + hex(all) + "\n");
}

TEST(HexText, ExactForm) {
    // 0x00 and 0x0f show that leading zeros are kept, and 0xa5 and 0xff show the case of the
    // letters. Five bytes give 10 characters, or 14 with the four blanks between them and none at
    // the end.
    const unsigned char block[] = {0x00, 0x0f, 0xa5, 0xff, 0x10};
    EXPECT_EQ(LYR_COMMON::convert_byte_array_to_standard_hex_string(block, 5, true, false),
              "000FA5FF10");
    EXPECT_EQ(LYR_COMMON::convert_byte_array_to_standard_hex_string(block, 5, false, true),
              "00 0f a5 ff 10");
    EXPECT_EQ(LYR_COMMON::convert_byte_array_to_standard_hex_string(block, 0, true, false), "");
    // A null pointer is accepted when the length is zero.
    EXPECT_EQ(LYR_COMMON::convert_byte_array_to_standard_hex_string(nullptr, 0, true, false), "");
}

TEST(StlRawSprintf, OutputMayAlsoBeAnArgument) {
    std::string text = "/opt/programmer/common";
    // The argument points into the string that receives the result, so the whole result must be
    // formed before the string is changed.
    MEM_DETAIL::stl_raw_sprintf(&text, "%s/python/%s", text.c_str(), "mirel_sign.py");
    EXPECT_EQ(text, "/opt/programmer/common/python/mirel_sign.py");

    // Long enough that the result cannot reuse the argument's storage.
    std::string long_text(3000, 'd');
    // Both arguments point into the output, and the result has 2 * 3000 + 3 = 6003 characters.
    MEM_DETAIL::stl_raw_sprintf(&long_text, "<%s|%s>", long_text.c_str(), long_text.c_str());
    EXPECT_EQ(long_text, "<" + std::string(3000, 'd') + "|" + std::string(3000, 'd') + ">");

    std::string replaced = "old";
    MEM_DETAIL::stl_raw_sprintf(&replaced, "%d-%s-%u", -5, "x", 4294967295u);
    EXPECT_EQ(replaced, "-5-x-4294967295");
    // An empty result must replace the earlier text too, not leave it standing.
    MEM_DETAIL::stl_raw_sprintf(&replaced, "%s", "");
    EXPECT_EQ(replaced, "");
}

TEST(Directories, ReadTheEnvironmentAtEveryCallAndReturnItExactly) {
    // The values carry doubled and trailing slashes, backslashes and a "./" that any tidying would
    // alter. The empty one shows that a variable set to nothing is returned as such and does not
    // bring in the default.
    const char* values[] = {"/a/b", "/a/b/", "relative\\dir\\", "", "/x//y/./z", "C:/tool dir/é"};
    for (const char* value : values) {
        ScopedEnv common("LYR_PROGRAMMER_COMMON_DIR", value);
        // The endings "u" and "b" make the three variables differ, so reading the wrong one fails.
        // A value remembered from an earlier pass fails as well.
        ScopedEnv unshipped("LYR_PROGRAMMER_UNSHIPPED_DIR", (std::string(value) + "u").c_str());
        ScopedEnv bin("LYR_PROGRAMMER_BIN_DIR", (std::string(value) + "b").c_str());
        EXPECT_EQ(LYR_COMMON::lyr_get_common_programmer(), value);
        EXPECT_EQ(LYR_COMMON::lyr_get_unshipped_programmer(false), std::string(value) + "u");
        EXPECT_EQ(LYR_COMMON::lyr_get_unshipped_programmer(true), std::string(value) + "u");
        EXPECT_EQ(LYR_COMMON::lyr_get_bin_directory(), std::string(value) + "b");
    }
}

TEST(Directories, UnsetVariablesFallBackToTheInstallAndTheExecutable) {
    ScopedEnv common("LYR_PROGRAMMER_COMMON_DIR", nullptr);
    ScopedEnv unshipped("LYR_PROGRAMMER_UNSHIPPED_DIR", nullptr);
    ScopedEnv bin("LYR_PROGRAMMER_BIN_DIR", nullptr);
    const std::string common_dir = LYR_COMMON::lyr_get_common_programmer();
    const std::string unshipped_dir = LYR_COMMON::lyr_get_unshipped_programmer(true);
    // The common default ends in a separator, which the network-format path
    // relies on.
    const std::string suffix_common = "/share/lyr_python/programmer/common/";
    const std::string suffix_unshipped = "/share/lyr_python/programmer/unshipped";
    // The sizes are unsigned: without this stop, a shorter path would make the subtraction below
    // wrap round and substr throw.
    ASSERT_GT(common_dir.size(), suffix_common.size());
    EXPECT_EQ(common_dir.substr(common_dir.size() - suffix_common.size()), suffix_common);
    ASSERT_GT(unshipped_dir.size(), suffix_unshipped.size());
    EXPECT_EQ(unshipped_dir.substr(unshipped_dir.size() - suffix_unshipped.size()),
              suffix_unshipped);
    // What is left after cutting off the endings is the install's root. It depends on the machine,
    // so the two are only compared with each other.
    EXPECT_EQ(common_dir.substr(0, common_dir.size() - suffix_common.size()),
              unshipped_dir.substr(0, unshipped_dir.size() - suffix_unshipped.size()));
    EXPECT_EQ(LYR_COMMON::lyr_get_bin_directory(),
              fs::read_symlink("/proc/self/exe").parent_path().string());
}

class Paths : public ::testing::Test {
protected:
    ProgrammerTree tree;
};

TEST_F(Paths, BecomeAbsoluteFoldsDotsAndSplitsDirectoryAndName) {
    const std::string work = tree.work().string();
    // An empty base stands for the current directory, which is the tree's work directory here. A
    // base is ignored when the path is already absolute.
    const struct {
        std::string path, base, full, directory, name;
    } cases[] = {
        {"sub/tool.pyc", "", work + "/sub/tool.pyc", work + "/sub", "tool.pyc"},
        {"./sub/../tool.py", "", work + "/tool.py", work, "tool.py"},
        {"tool", "", work + "/tool", work, "tool"},
        {"sub/tool.py", "/base/dir", "/base/dir/sub/tool.py", "/base/dir/sub", "tool.py"},
        {"/abs/./x/../tool.py", "/ignored", "/abs/tool.py", "/abs", "tool.py"},
        {"/a b/é.py", "", "/a b/é.py", "/a b", "é.py"},
    };
    for (const auto& c : cases) {
        FIO_PATH path(c.path);
        // The path is changed in place, so this must come before the three reads.
        path.become_absolute(c.base);
        EXPECT_EQ(path.fullpath(), c.full) << c.path;
        EXPECT_EQ(path.full_directory(), c.directory) << c.path;
        EXPECT_EQ(path.filename(), c.name) << c.path;
    }
}

TEST_F(Paths, ExistsIsTrueForFilesOnly) {
    const fs::path file = tree.write("work/present.py", "x = 1\n");
    // The directory's name ends in ".py" so that only its kind, not its name, can make the answer
    // false.
    fs::create_directories(tree.work() / "folder.py");
    EXPECT_TRUE(FIO_FILE_SYSTEM::exists(file.string()));
    EXPECT_TRUE(FIO_FILE_SYSTEM::exists("present.py"));
    EXPECT_TRUE(FIO_FILE_SYSTEM::exists(std::string("present.py")));
    EXPECT_FALSE(FIO_FILE_SYSTEM::exists("folder.py"));
    EXPECT_FALSE(FIO_FILE_SYSTEM::exists("absent.py"));
    EXPECT_FALSE(FIO_FILE_SYSTEM::exists(std::string()));
    // The cast selects the form that takes a character pointer, for which null means no file.
    EXPECT_FALSE(FIO_FILE_SYSTEM::exists(static_cast<const char*>(nullptr)));
}

TEST(PrintMsg, WritesOneErrorLine) {
    StderrCapture err;
    LYR_COMMON_MSG::print_msg(LYR_MSG_ERROR, 0, "Fail to load module %s", "mirel_sign");
    // Text that comes in as an argument must be printed as it is: its percent signs and braces are
    // not read as a format again.
    LYR_COMMON_MSG::print_msg(LYR_MSG_ERROR, 0, "%s", "100% {} %1!s!");
    LYR_COMMON_MSG::print_msg(LYR_MSG_ERROR, 0, "plain");
    // With 0 as the second argument no number follows "Error", and each message ends its own line.
    EXPECT_EQ(err.text(),
              "Error: Fail to load module mirel_sign\n"
              "Error: 100% {} %1!s!\n"
              "Error: plain\n");
}

}  // namespace
