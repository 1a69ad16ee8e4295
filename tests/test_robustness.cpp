// Bad input from outside that the other tests do not already meet: blocks far
// larger than usual, a script that changes the bytearray it was given, peers
// of the failure-reason channel that misbehave or are not the script, and
// texts that are not UTF-8 (arguments, directories, file names).
// docs/robustness.md lists every kind of bad input with the test for it.
#include "host/ozk_thr.h"
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

#include <unistd.h>

#include <chrono>

using namespace lyr_test;

namespace {

const std::string SEP = " !@#$^&*() ";

class Robustness : public ::testing::Test {
protected:
    ProgrammerTree tree;
    int scripts_ = 0;

    // A fresh module in the work directory, with send_reasons(); its name.
    std::string module(const std::string& body) {
        const std::string name = "robust_" + std::to_string(scripts_++);
        tree.script("work/" + name + ".py", std::string(REASONS_PY) + body);
        return name;
    }

    struct OUTCOME {
        bool returned_data = false;
        BYTES data;
        std::uint32_t size = 0;
        std::string err;
    };
    OUTCOME modify(const std::string& name, const BYTES& input,
                   std::vector<std::string> options = {}) {
        OUTCOME outcome;
        outcome.size = 12345;
        StderrCapture err;
        unsigned char* out = LYR_PYTHON_MGR::modify_bitstream(
            input.data(), static_cast<std::uint32_t>(input.size()), outcome.size, name + ".py",
            "f", std::move(options));
        outcome.err = err.text();
        outcome.returned_data = out != nullptr;
        if (out) outcome.data.assign(out, out + outcome.size);
        delete[] out;
        return outcome;
    }
    static std::string failure_line(const std::string& module) {
        return "Error (20351): Fail to execute function f in file " + module;
    }
};

// ---- blocks ------------------------------------------------------------------

TEST_F(Robustness, OversizedBlocksCrossWholeBothWays) {
    // 8 MiB in as a bytearray, 16 MiB back.
    const BYTES input = pattern(8u << 20);
    const std::string name = module("def f(data):\n"
                                    "    return data + bytearray(reversed(data))\n");
    const OUTCOME out = modify(name, input);
    ASSERT_TRUE(out.returned_data) << out.err;
    ASSERT_EQ(out.size, 16u << 20);
    BYTES expected = input;
    expected.insert(expected.end(), input.rbegin(), input.rend());
    EXPECT_TRUE(out.data == expected);
    EXPECT_EQ(out.err, "");

    // 1 MiB in as hex text (2 MiB of digits), read back by the script.
    tree.script(tree.common() / "python/mirel_sign.py",
                "def external_ccert_sign_function(hex_text):\n"
                "    assert len(hex_text) == 2 << 20\n"
                "    return bytearray.fromhex(hex_text)\n");
    BYTES content = pattern(1u << 20);
    std::uint32_t size = 0;
    StderrCapture err;
    std::unique_ptr<unsigned char[]> signed_content(
        LYR_PYTHON_MGR::sign_compact_ccert(size, content.data(), 1u << 20, "", ""));
    EXPECT_EQ(err.text(), "");
    ASSERT_NE(signed_content, nullptr);
    ASSERT_EQ(size, 1u << 20);
    EXPECT_TRUE(BYTES(signed_content.get(), signed_content.get() + size) == content);
}

TEST_F(Robustness, AScriptThatChangesItsBytearrayChangesOnlyWhatItReturns) {
    const BYTES input = {0x10, 0x00, 0x20, 0xff};
    const struct {
        const char* label;
        const char* body;
        bool returned_data;
        BYTES result;
        std::uint32_t size;  // 12345: left as it was
    } cases[] = {
        {"extended in place and returned", "    data.extend(b'++')\n    return data\n", true,
         {0x10, 0x00, 0x20, 0xff, '+', '+'}, 6},
        {"emptied in place and returned", "    del data[:]\n    return data\n", false, {}, 0},
        {"changed in place, another returned",
         "    data[0] ^= 0xff\n    data.append(1)\n    return bytearray(b'x')\n", true, {'x'},
         1},
        {"changed in place, then raising", "    data[:] = b'zz'\n    raise ValueError('no')\n",
         false, {}, 12345},
    };
    for (const auto& c : cases) {
        const std::string name = module(std::string("def f(data):\n") + c.body);
        const BYTES caller_copy = input;
        const OUTCOME out = modify(name, input);
        EXPECT_EQ(input, caller_copy) << c.label << ": the caller's block is only read";
        EXPECT_EQ(out.returned_data, c.returned_data) << c.label;
        EXPECT_EQ(out.data, c.result) << c.label;
        EXPECT_EQ(out.size, c.size) << c.label;
    }
}

// ---- the failure-reason channel --------------------------------------------------

TEST_F(Robustness, APeerThatSendsOneMegabyteGivesTheFirst2048Bytes) {
    // The listener takes its one receive and closes; the sender's further
    // writes fail (EPIPE or a reset) and must not end the process.
    const std::string name = module(
        "def f(data):\n"
        "    s = _lyr_socket.create_connection(('127.0.0.1', 57343), timeout=5)\n"
        "    try:\n"
        "        s.sendall(b'M' * 2000 + b' !@#$^&*() ' + b'N' * (1 << 20))\n"
        "    except OSError:\n"
        "        pass\n"
        "    finally:\n"
        "        s.close()\n"
        "    raise RuntimeError('failed')\n");
    const auto start = std::chrono::steady_clock::now();
    const OUTCOME out = modify(name, {1, 2, 3});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(out.returned_data);
    EXPECT_EQ(error_lines(out.err),
              (std::vector<std::string>{failure_line(name),
                                        "Error (20353): " + std::string(2000, 'M'),
                                        "Error (20353): " + std::string(37, 'N')}));
    EXPECT_LT(elapsed, std::chrono::seconds(5));  // wide: only a hang would reach it
    EXPECT_EQ(thr_thread_count(), 0u);
}

TEST_F(Robustness, AConnectionLeftOpenNeverHoldsTheCall) {
    // The script connects and keeps the socket (a module global) while the
    // call ends: after a success at once, after a failure with only the
    // execution-failure message.
    const char* const keep = "KEEP = []\n"
                             "def connect():\n"
                             "    KEEP.append(_lyr_socket.create_connection(('127.0.0.1', 57343)))\n";
    const struct {
        const char* label;
        const char* body;
        bool returned_data;
        bool posts_failure;
    } cases[] = {
        {"returning", "def f(data):\n    connect()\n    return bytearray(b'ok')\n", true, false},
        {"raising", "def f(data):\n    connect()\n    raise RuntimeError('failed')\n", false, true},
    };
    for (const auto& c : cases) {
        const std::string name = module(std::string(keep) + c.body);
        const auto start = std::chrono::steady_clock::now();
        const OUTCOME out = modify(name, {7});
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(out.returned_data, c.returned_data) << c.label;
        EXPECT_EQ(error_lines(out.err), c.posts_failure
                                            ? std::vector<std::string>{failure_line(name)}
                                            : std::vector<std::string>{})
            << c.label;
        EXPECT_LT(elapsed, std::chrono::seconds(5)) << c.label;
        EXPECT_EQ(thr_thread_count(), 0u) << c.label;
    }

    // A whole script that keeps its connection while it fails.
    const fs::path script = tree.script(
        "work/keeps_connection.py",
        std::string(REASONS_PY) +
            "import sys\n"
            "held = _lyr_socket.create_connection(('127.0.0.1', 57343))\n"
            "sys.exit(2)\n");
    const std::string path = script.string();
    const char* argv[] = {path.c_str()};
    StderrCapture err;
    EXPECT_FALSE(LYR_PYTHON_MGR::run_python_file(1, argv));
    EXPECT_EQ(error_lines(err.text()),
              (std::vector<std::string>{"Error: Python script exited with status 2",
                                        "Error (20354): Fail to execute file " + path}));
}

// The wire form carries no credential: any local peer that connects while the
// call listens is heard, here one running as another user in another
// process. Only the loopback address is bound, so remote peers never are.
TEST_F(Robustness, APeerOfAnotherUserIsHeardLikeTheScript) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    const std::string name = module(
        "import os, subprocess\n"
        "SENDER = ('import os, socket\\n'\n"
        "          's = socket.create_connection((\"127.0.0.1\", 57343), timeout=5)\\n'\n"
        "          's.sendall(b\"sent by uid %d\" % os.getuid())\\n'\n"
        "          's.close()\\n')\n"
        "def f(data):\n"
        "    subprocess.run(['/usr/bin/python3', '-c', SENDER], user=65534, group=65534,\n"
        "                   extra_groups=[], cwd='/', check=True, timeout=20)\n"
        "    raise RuntimeError('failed')\n");
    const OUTCOME out = modify(name, {1});
    EXPECT_FALSE(out.returned_data);
    EXPECT_EQ(error_lines(out.err),
              (std::vector<std::string>{failure_line(name), "Error (20353): sent by uid 65534"}))
        << out.err;
}

// ---- texts that are not UTF-8 ------------------------------------------------------

// Bytes that are not UTF-8 in an argument vector reach the script as
// Python's surrogate escapes, so os.fsencode() gives back the very bytes.
TEST_F(Robustness, ArgumentsThatAreNotUtf8ReachTheScriptAsTheirBytes) {
    const std::string option = "--key=\xff\xfe\xc3(";
    const std::string name =
        module("import os, sys\n"
               "def f(data):\n"
               "    return bytearray(os.fsencode(sys.argv[1]))\n");
    const OUTCOME out = modify(name, {1}, {option});
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(std::string(out.data.begin(), out.data.end()), option);

    const fs::path script = tree.script("work/argv_bytes.py",
                                        "import os, sys\n"
                                        "with open('argv.bin', 'wb') as f:\n"
                                        "    f.write(os.fsencode(sys.argv[1]))\n");
    const std::string path = script.string();
    const char* argv[] = {path.c_str(), option.c_str()};
    StderrCapture err;
    EXPECT_TRUE(LYR_PYTHON_MGR::run_python_file(2, argv));
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(read_text(tree.work() / "argv.bin"), option);
}

// A Linux file name is bytes. A directory whose name is not UTF-8 is still a
// directory: the script in it runs, and sys.path and LYR_PYTHON_BIN_DIR hold
// it as Python's file-system form of those bytes.
TEST_F(Robustness, DirectoriesThatAreNotUtf8StayTheirBytes) {
    const fs::path compiled = tree.script(
        "plain/lyr_python_common_function.pyc",
        "import os, sys\n"
        "def get_username(s):\n"
        "    return b'|'.join([os.fsencode(p) for p in sys.path[:2]] +\n"
        "                     [os.environb[b'LYR_PYTHON_BIN_DIR']])\n");
    const fs::path base = tree.root() / "odd\xff\xfe" "dir";
    const std::string common = (base / "common").string();
    const std::string bin = (base / "bin").string();
    fs::create_directories(base / "common/python");
    fs::copy_file(compiled, base / "common/python/lyr_python_common_function.pyc");
    ScopedEnv common_env("LYR_PROGRAMMER_COMMON_DIR", common.c_str());
    ScopedEnv bin_env("LYR_PROGRAMMER_BIN_DIR", bin.c_str());
    std::string result;
    StderrCapture err;
    try {
        result = LYR_PYTHON_MGR::get_username("x");
    } catch (const std::exception& error) {
        ADD_FAILURE() << "internal error: " << error.what();
    }
    EXPECT_EQ(result, common + "/python|" + tree.unshipped().string() + "/python/source|" + bin);
    EXPECT_EQ(err.text(), "");
}

// A module name comes from the file name; one that is not UTF-8 cannot be a
// Python name, so the import is a printed lookup failure like any other.
TEST_F(Robustness, AScriptFileNameThatIsNotUtf8IsALookupFailure) {
    const fs::path script = tree.script("work/tool\xff.py", "def f(data):\n    return data\n");
    const BYTES input = {1, 2};
    std::uint32_t size = 99;
    StderrCapture err;
    unsigned char* out = LYR_PYTHON_MGR::modify_bitstream(input.data(), 2, size,
                                                          script.string(), "f", {});
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 99u);
    EXPECT_EQ(error_lines(err.text()),
              (std::vector<std::string>{"Error: Fail to convert module name tool\xff to PyObject",
                                        "Error (20351): Fail to execute function f in file "
                                        "tool\xff"}));
}

}  // namespace
