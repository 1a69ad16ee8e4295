// Calls made from many threads at once: every result is the caller's own, and
// each failed call's reasons follow its own execution-failure message.
#include "host/ozk_msg.h"
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

using namespace lyr_test;

namespace {

/// Lets all threads go at the same moment.
class StartGate {
public:
    // The predicate covers both a spurious wake-up and a thread that arrives after open(): it
    // finds the flag set and goes straight through.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }
    void open() {
        {
            // The flag changes under the mutex that waiters hold while testing it. Otherwise a
            // waiter could see it false, miss the notification and sleep for good.
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// `printed` without the lines that say a call waits for the machine's turn.
std::string without_turn_notices(const std::string& printed) {
    const std::string notice = "Info: waiting for another program's call on ";
    std::string kept;
    std::size_t start = 0;
    while (start < printed.size()) {
        std::size_t end = printed.find('\n', start);
        end = end == std::string::npos ? printed.size() : end + 1;
        if (printed.compare(start, notice.size(), notice) != 0)
            kept += printed.substr(start, end - start);
        start = end;
    }
    return kept;
}

constexpr unsigned int EXECUTION_FAILURE = 20351;
constexpr unsigned int EXECUTION_FAILURE_REASON = 20353;
// The two texts differ in function and module, which is how the test tells a failed query from a
// failed modify under the same message id.
const char* const MODIFY_FAILURE = "Fail to execute function modify in file lyr_test_mixed";
const char* const QUERY_FAILURE =
    "Fail to execute function query_opn_enum in file lyr_python_common_function";

// The parameter pairs a value for LYR_PYTHON_INTERPRETER with the number of iterations each thread
// makes.
class Concurrency : public ::testing::TestWithParam<std::pair<const char*, int>> {
protected:
    Concurrency() {
        // The threads below start the interpreter themselves.
        end_resident_interpreter();
        // Raises for 1, 4 or 100, for example, without sending reasons; 5 gives 'opn-5'. The
        // answer carries the number, so a result delivered to the wrong caller shows.
        tree.common_function(
            "def query_opn_enum(n):\n"
            "    if n % 3 == 1:\n"
            "        raise ValueError(n)\n"
            "    return 'opn-%d' % n\n");
        // The input doubles as the call's identity. A tag ending in 'pass' comes back in upper
        // case; any other is put into both reasons before the script raises, so each reason can be
        // traced to its call.
        bitstream_script = tree.script(tree.common() / "python/lyr_test_mixed.py",
                                       std::string(REASONS_PY) +
                                           "def modify(data):\n"
                                           "    tag = bytes(data).decode()\n"
                                           "    if tag.endswith('pass'):\n"
                                           "        return bytearray(tag.upper().encode())\n"
                                           "    send_reasons(tag + ' first', tag + ' second')\n"
                                           "    raise RuntimeError(tag)\n");
    }

    // Declared first, so the mode is set before the tree is built and before the constructor body
    // runs, and it is destroyed after the tree.
    ScopedEnv lifetime{"LYR_PYTHON_INTERPRETER", GetParam().first};
    ProgrammerTree tree;
    fs::path bitstream_script;
};

// With eight threads and three calls per iteration this makes 288 resident, 48 fresh and 144
// isolated calls. The last argument names each test after its mode.
INSTANTIATE_TEST_SUITE_P(Each, Concurrency,
                         ::testing::Values(std::make_pair("resident", 12),
                                           std::make_pair("fresh", 2),
                                           std::make_pair("isolated", 6)),
                         [](const auto& info) { return std::string(info.param.first); });

TEST_P(Concurrency, MixedCallsFromEightThreadsKeepResultsAndReasonsApart) {
    constexpr int THREADS = 8;
    const int iterations = GetParam().second;

    RecordingReport report;
    StderrCapture err;
    StartGate gate;
    std::mutex mismatches_mutex;
    std::vector<std::string> mismatches;
    auto mismatch = [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(mismatches_mutex);
        mismatches.push_back(text);
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            gate.wait();
            for (int i = 0; i < iterations; ++i) {
                const std::uint32_t number = static_cast<std::uint32_t>(t * 100 + i);
                const std::string answer = LYR_PYTHON_MGR::query_opn_enum(number);
                const std::string expected_answer =
                    number % 3 == 1 ? "" : "opn-" + std::to_string(number);
                if (answer != expected_answer)
                    mismatch("query " + std::to_string(number) + " gave '" + answer + "'");

                const std::string tag = "t" + std::to_string(t) + " i" + std::to_string(i) +
                                        (i % 2 == 0 ? " fail" : " pass");
                std::uint32_t size = 0;
                unsigned char* out = LYR_PYTHON_MGR::modify_bitstream(
                    reinterpret_cast<const unsigned char*>(tag.data()),
                    static_cast<std::uint32_t>(tag.size()), size, bitstream_script.string(),
                    "modify", {});
                std::string expected_bytes;
                if (i % 2 != 0)
                    for (char c : tag) expected_bytes += static_cast<char>(std::toupper(c));
                const std::string got =
                    out ? std::string(reinterpret_cast<const char*>(out), size) : "";
                delete[] out;
                if (got != expected_bytes || (out == nullptr) != expected_bytes.empty())
                    mismatch("modify '" + tag + "' gave '" + got + "'");

                const std::string statement =
                    i % 3 == 0 ? "raise SystemExit(3)" : "x = 6 * 7\nassert x == 42";
                const char* argv[] = {"-c", statement.c_str()};
                const bool ran = LYR_PYTHON_MGR::run_python_file(2, argv);
                if (ran != (i % 3 != 0))
                    mismatch("command '" + statement + "' gave " + (ran ? "true" : "false"));
            }
        });
    }
    gate.open();
    for (std::thread& thread : threads) thread.join();
    const std::string printed = err.text();

    EXPECT_EQ(mismatches, std::vector<std::string>{});

    std::set<std::string> expected_tags;
    int expected_query_failures = 0, expected_exits = 0;
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < iterations; ++i) {
            if (i % 2 == 0)
                expected_tags.insert("t" + std::to_string(t) + " i" + std::to_string(i) + " fail");
            if ((t * 100 + i) % 3 == 1) ++expected_query_failures;
            if (i % 3 == 0) ++expected_exits;
        }

    // On each thread, each bitstream failure is followed at once by exactly
    // its own two reasons; a query failure has none. (Isolated calls of
    // different threads post at the same time.)
    std::map<std::thread::id, std::vector<MSG_RECORD>> by_thread;
    for (const MSG_RECORD& record : report.records()) by_thread[record.thread].push_back(record);
    std::set<std::string> seen_tags;
    int query_failures = 0;
    for (const auto& thread : by_thread) {
        const std::vector<MSG_RECORD>& entries = thread.second;
        for (std::size_t k = 0; k < entries.size(); ++k) {
            SCOPED_TRACE("message " + std::to_string(k) + ": " + entries[k].text);
            ASSERT_EQ(entries[k].id, EXECUTION_FAILURE);
            if (entries[k].text == QUERY_FAILURE) {
                ++query_failures;
                continue;
            }
            ASSERT_EQ(entries[k].text, MODIFY_FAILURE);
            ASSERT_LT(k + 2, entries.size()) << "reasons missing at the end";
            const std::string& first = entries[k + 1].text;
            const std::string tag = first.substr(0, first.rfind(' '));
            EXPECT_EQ(entries[k + 1].id, EXECUTION_FAILURE_REASON);
            EXPECT_EQ(first, tag + " first");
            EXPECT_EQ(entries[k + 2].id, EXECUTION_FAILURE_REASON);
            EXPECT_EQ(entries[k + 2].text, tag + " second");
            EXPECT_TRUE(seen_tags.insert(tag).second) << "twice: " << tag;
            k += 2;
        }
    }
    EXPECT_EQ(seen_tags, expected_tags);
    EXPECT_EQ(query_failures, expected_query_failures);

    // Nothing else was printed: one exit line per failing command. Isolated
    // calls are processes of their own, which take the machine's turn for
    // the port one after another; where one waits more than a second (a
    // slow machine, the sanitizers), it says so, and that is no fault.
    std::string expected_printed;
    for (int n = 0; n < expected_exits; ++n)
        expected_printed += "Error: Python script exited with status 3\n";
    EXPECT_EQ(without_turn_notices(printed), expected_printed);
}

// ---- the resident interpreter and the threads that use it ------------------

/// One resident call on a thread of its own, which then ends.
bool resident_call_on_worker(const char* statement) {
    bool ok = false;
    std::thread worker([&] { ok = run_command(statement); });
    worker.join();
    return ok;
}

// A case's calls run inside the forked child. Returning false turns into exit status 1, while a
// shutdown that hangs or crashes shows in how the child ends.
struct ShutDownCase {
    const char* name;
    std::function<bool()> calls;
};

// `threading` binds its main thread to the thread state that imports it; the
// interpreter must still shut down from whichever thread ends it.
const ShutDownCase SHUT_DOWN_CASES[] = {
    {"worker switches to fresh after the main thread started the resident one",
     [] {
         if (!run_command("import threading")) return false;
         bool ok = false;
         std::thread worker([&] {
             // The environment belongs to the whole process, not to the thread. The main thread is
             // blocked in join meanwhile, so it does not meet the changed value.
             ScopedEnv fresh("LYR_PYTHON_INTERPRETER", "fresh");
             ok = run_command("pass");
         });
         worker.join();
         return ok;
     }},
    {"main thread switches to fresh after a worker started the resident one",
     [] {
         // The worker that imported threading has already ended when the main thread makes its
         // fresh call.
         if (!resident_call_on_worker("import threading")) return false;
         ScopedEnv fresh("LYR_PYTHON_INTERPRETER", "fresh");
         return run_command("pass");
     }},
    {"process exits after a worker started the resident one",
     [] { return resident_call_on_worker("import threading"); }},
};

TEST(ResidentShutDown, EndsFromAnyThread) {
    ScopedEnv lifetime("LYR_PYTHON_INTERPRETER", "resident");
    end_resident_interpreter();  // each child starts its own
    for (const ShutDownCase& c : SHUT_DOWN_CASES) {
        SCOPED_TRACE(c.name);
        // exit(), not _exit(): the resident interpreter shuts down in the child.
        const int status = run_in_forked_child(
            std::chrono::seconds(10), [&] { return c.calls() ? 0 : 1; }, CHILD_END::THROUGH_EXIT);
        EXPECT_NE(status, CHILD_HUNG) << "hung; killed after 10 seconds";
        EXPECT_EQ(status, 0);
    }
}

}  // namespace
