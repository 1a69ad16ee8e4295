// Many host processes on one machine share the failure-reason port. Each
// call takes the machine's turn for it, so every call posts its own script's
// reasons and no one else's; a call that waits says so; a process killed
// inside its window leaves no stale turn; a forked child listens on its own.
//
// The other host processes are lyr_reason_host. These tests take their turns
// through the library's own mechanism, so they run beside other programs
// that use the library; tools/test also runs them in a private network
// namespace where it can.
#include "host/ozk_thr.h"
#include "host/ozk_turn.h"
#include "lyr_python_mgr.h"
#include "programmer_tree.h"
#include "reporting/failure_reason.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <thread>

extern char** environ;

using namespace lyr_test;

namespace {

using clock_type = std::chrono::steady_clock;

// Sends its data back as the one reason, then raises; "hold SECONDS MARKER"
// first makes MARKER and stays SECONDS inside its window. The tests call it
// through modify_bitstream, the other hosts through sync_p4file.
const char* const TURN_TOOL = R"PY(
import socket, time
def report(text):
    if text.startswith(b"hold "):
        _, seconds, marker = text.split(b" ", 2)
        open(marker, "w").close()
        time.sleep(float(seconds))
    with socket.create_connection(("127.0.0.1", 57343), timeout=10) as s:
        s.sendall(text)
    raise RuntimeError("failed")
def f(data):
    report(bytes(data))
def sync_p4file(folder, p4source):
    report(p4source.encode())
)PY";

const std::string FAILURE = "Error (20351): Fail to execute function f in file turn_tool";
const std::string HOST_FAILURE = "Error (20351): Fail to execute function sync_p4file in file "
                                 "lyr_python_common_internal_function";
const std::string WAIT_NOTICE =
    "Info: waiting for another program's call on 127.0.0.1:57343 to end (at most 60 s)";

// What one failing call posts when it hears its own script.
std::vector<std::string> own_lines(const std::string& reason) {
    return {FAILURE, "Error (20353): " + reason};
}
std::vector<std::string> host_lines(const std::string& reason) {
    return {HOST_FAILURE, "Error (20353): " + reason};
}

// A lyr_reason_host process, its standard error in a file.
class Host {
public:
    Host(const ProgrammerTree& tree, const std::string& tag, int rounds,
         const std::string& first_data = "")
        : err_(tree.work() / ("host_" + tag + ".err")) {
        std::vector<std::string> args = {LYR_TEST_REASON_HOST, tag, std::to_string(rounds)};
        if (!first_data.empty()) args.push_back(first_data);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Host() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
    }
    bool started() const { return pid_ > 0; }
    void kill_now() { kill(pid_, SIGKILL); }
    /// Exit status, or 128 + signal.
    int wait() {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string err() const { return read_text(err_); }

private:
    fs::path err_;
    pid_t pid_ = -1;
};

bool wait_for_file(const fs::path& path, std::chrono::seconds limit) {
    const auto deadline = clock_type::now() + limit;
    while (!fs::exists(path)) {
        if (clock_type::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

class Turns : public ::testing::Test {
protected:
    ProgrammerTree tree;
    void SetUp() override {
        tree.script("work/turn_tool.py", TURN_TOOL);
        tree.script("unshipped/python/lyr_python_common_internal_function.pyc", TURN_TOOL);
    }

    struct CALL {
        std::string text;  // standard error
        double seconds = 0;
    };
    CALL fail_with(const std::string& reason) {
        CALL call;
        StderrCapture err;
        const auto start = clock_type::now();
        std::uint32_t size = 0;
        delete[] LYR_PYTHON_MGR::modify_bitstream(
            reinterpret_cast<const unsigned char*>(reason.data()),
            static_cast<std::uint32_t>(reason.size()), size, "turn_tool.py", "f", {});
        call.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        call.text = err.text();
        return call;
    }
};

TEST_F(Turns, HostsFailingAtTheSameMomentEachPostTheirOwnReasons) {
    const int rounds = 100;
    for (const int processes : {2, 8}) {
        std::vector<std::unique_ptr<Host>> hosts;
        for (int p = 0; p < processes; ++p)
            hosts.push_back(std::make_unique<Host>(
                tree, std::to_string(processes) + "-" + std::to_string(p), rounds));
        for (int p = 0; p < processes; ++p) {
            Host& host = *hosts[p];
            ASSERT_TRUE(host.started());
            EXPECT_EQ(host.wait(), 0) << "host " << p << " of " << processes;
            std::vector<std::string> expected;
            for (int round = 0; round < rounds; ++round)
                for (const std::string& line :
                     host_lines(std::to_string(processes) + "-" + std::to_string(p) + " round " +
                               std::to_string(round)))
                    expected.push_back(line);
            EXPECT_EQ(error_lines(host.err()), expected) << "host " << p << " of " << processes;
        }
    }
}

TEST_F(Turns, ACallThatWaitsSaysSoOnceThenHearsItsOwnScript) {
    const fs::path marker = tree.work() / "holding";
    const std::string held = "hold 2.5 " + marker.string();
    Host holder(tree, "holder", 1, held);
    ASSERT_TRUE(wait_for_file(marker, std::chrono::seconds(30)));

    const CALL call = fail_with("the waiting call's reason");
    const std::vector<std::string> lines = lines_of(call.text);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), WAIT_NOTICE), 1) << call.text;
    EXPECT_EQ(error_lines(call.text), own_lines("the waiting call's reason"));
    EXPECT_GT(call.seconds, 1.0);  // it did wait for the holder's window

    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(error_lines(holder.err()), host_lines(held));
    EXPECT_EQ(lines_of(holder.err()).size(), 2u) << holder.err();
}

TEST_F(Turns, AProcessKilledInsideItsWindowLeavesNoStaleTurn) {
    const fs::path marker = tree.work() / "holding";
    Host holder(tree, "killed", 1, "hold 600 " + marker.string());
    ASSERT_TRUE(wait_for_file(marker, std::chrono::seconds(30)));
    holder.kill_now();
    EXPECT_EQ(holder.wait(), 128 + SIGKILL);

    // The next process's call, and this one's, get the port at once.
    Host next(tree, "next", 1);
    EXPECT_EQ(next.wait(), 0);
    EXPECT_EQ(error_lines(next.err()), host_lines("next round 0"));
    const CALL call = fail_with("after the kill");
    EXPECT_EQ(call.text, FAILURE + "\nError (20353): after the kill\n");
    EXPECT_LT(call.seconds, 5.0);  // a stale turn would hold it for a minute
}

// Connects to the window as a script would and sends `text`.
bool send_to_window(const std::string& text) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(57343);
    inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
    const bool sent = connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0 &&
                      send(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    close(fd);
    return sent;
}

// The listener needs no interpreter: the test stands in for the script.
int listen_once_and_post(const std::string& reason) {
    StderrCapture err;
    {
        lyr_python::REASON_LISTENER listener;
        if (!send_to_window(reason)) return 3;
        listener.finish(false, "f", "m");
    }
    const std::string expected =
        "Error (20351): Fail to execute function f in file m\nError (20353): " + reason + "\n";
    return err.text() == expected ? 0 : 4;
}

TEST_F(Turns, AForkedChildListensWithAThreadOfItsOwn) {
    // The parent's listener thread exists by now, and does not in the child.
    ASSERT_EQ(listen_once_and_post("parent before"), 0);
    EXPECT_EQ(run_in_forked_child(std::chrono::seconds(60),
                                  [] { return listen_once_and_post("child's own"); }),
              0);
    EXPECT_EQ(listen_once_and_post("parent after"), 0);
}

TEST_F(Turns, AChildForkedInsideAWindowKeepsNeitherTheTurnNorThePort) {
    std::optional<lyr_python::REASON_LISTENER> window;
    window.emplace();
    const pid_t child = fork();
    if (child == 0) {
        sleep(30);  // lives on after the parent's window
        _exit(0);
    }
    window->finish(true, "f", "m");
    window.reset();
    const auto start = clock_type::now();
    EXPECT_EQ(listen_once_and_post("while the child lives"), 0);
    EXPECT_LT(std::chrono::duration<double>(clock_type::now() - start).count(), 5.0);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// Whether some socket has the abstract name `name`, the turn's, right now:
// bound for a moment, not asked for.
bool turn_is_held(const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const bool held = bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 &&
                      errno == EADDRINUSE;
    close(fd);
    return held;
}

// A child process makes a listening call and then lives on, keeping the
// turn for its next call. This process asks for it: right away, while the
// child keeps it, or after the child stopped (as in a debugger) once it has
// been unasked for longer than the keep limit.
TEST_F(Turns, AKeptTurnGoesToWhoeverAsksAndBackUnaskedAfterTheKeepLimit) {
    const auto keep = lyr_python::REASON_TURN_KEEP;
    struct CASE {
        const char* label;
        bool stopped_after_keep_limit;
    };
    for (const CASE& c : {CASE{"asked while kept", false},
                          CASE{"child stopped after the keep limit", true}}) {
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(report[0]);
            char result[2] = {static_cast<char>(listen_once_and_post("the child's")),
                              turn_is_held(lyr_python::REASON_TURN_NAME) ? 'k' : '-'};
            if (write(report[1], result, 2) != 2) _exit(1);
            sleep(30);
            _exit(0);
        }
        close(report[1]);
        char result[2] = {};
        ASSERT_EQ(read(report[0], result, 2), 2) << c.label;
        close(report[0]);
        EXPECT_EQ(result[0], 0) << c.label;
        EXPECT_EQ(result[1], 'k') << c.label << ": the child gave its turn back at once";
        if (c.stopped_after_keep_limit) {
            std::this_thread::sleep_for(keep * 10);
            kill(child, SIGSTOP);
            EXPECT_FALSE(turn_is_held(lyr_python::REASON_TURN_NAME)) << c.label;
        }
        const auto start = clock_type::now();
        EXPECT_EQ(listen_once_and_post("after the child's"), 0) << c.label;
        // A turn kept from whoever asks would hold this call for a minute.
        EXPECT_LT(std::chrono::duration<double>(clock_type::now() - start).count(), 5.0)
            << c.label;
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
}

// The turn itself, under a name of the test's own and short limits.
using ozk_turn::MACHINE_TURN;
using ozk_turn::TURN_STATE;
using std::chrono::milliseconds;

std::string private_turn_name() {
    return "lyr_python test turn " + std::to_string(getpid());
}

// Another process that holds the turn `name` until its pipe is closed, or
// until it is killed.
class TurnHolder {
public:
    explicit TurnHolder(const std::string& name) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            MACHINE_TURN turn = MACHINE_TURN::take(name.c_str(), milliseconds(5000),
                                                   milliseconds(5000), nullptr);
            const char state = turn.state() == TURN_STATE::HELD ? 'h' : 'x';
            if (write(ready[1], &state, 1) != 1) _exit(1);
            char byte;
            while (read(release[0], &byte, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char state = 0;
        held_ = read(ready[0], &state, 1) == 1 && state == 'h';
        close(ready[0]);
    }
    ~TurnHolder() {
        let_go();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool held() const { return held_; }
    void let_go() {
        if (release_ >= 0) close(release_);
        release_ = -1;
    }
    void kill_now() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

TEST(MachineTurn, TakesWaitsNestsAndTimesOut) {
    const std::string name = private_turn_name();
    struct CASE {
        const char* label;
        enum { FREE, HELD_ELSEWHERE, HELD_HERE, LET_GO_AFTER_200_MS, KILLED_AFTER_200_MS } setup;
        int limit_ms;
        TURN_STATE state;
        int notices;  // after a notice time of 100 ms
        double least_seconds, most_seconds;
    };
    // A waiter is woken when the holder goes, long before its limit.
    const CASE cases[] = {
        {"free", CASE::FREE, 500, TURN_STATE::HELD, 0, 0, 0.4},
        {"held by another process for longer than the limit", CASE::HELD_ELSEWHERE, 500,
         TURN_STATE::TIMED_OUT, 1, 0.5, 5},
        {"held by this thread", CASE::HELD_HERE, 500, TURN_STATE::NESTED, 0, 0, 0.4},
        {"let go by its holder while waiting", CASE::LET_GO_AFTER_200_MS, 10000,
         TURN_STATE::HELD, 1, 0.15, 5},
        {"its holder killed while waiting", CASE::KILLED_AFTER_200_MS, 10000, TURN_STATE::HELD,
         1, 0.15, 5},
    };
    for (const CASE& c : cases) {
        std::optional<TurnHolder> holder;
        MACHINE_TURN mine;
        if (c.setup == CASE::HELD_HERE)
            mine = MACHINE_TURN::take(name.c_str(), milliseconds(100), milliseconds(100), nullptr);
        else if (c.setup != CASE::FREE) {
            holder.emplace(name);
            ASSERT_TRUE(holder->held()) << c.label;
        }
        std::thread ender;
        if (c.setup == CASE::LET_GO_AFTER_200_MS || c.setup == CASE::KILLED_AFTER_200_MS)
            ender = std::thread([&] {
                std::this_thread::sleep_for(milliseconds(200));
                if (c.setup == CASE::LET_GO_AFTER_200_MS)
                    holder->let_go();
                else
                    holder->kill_now();
            });
        int notices = 0;
        const auto start = clock_type::now();
        MACHINE_TURN turn = MACHINE_TURN::take(name.c_str(), milliseconds(c.limit_ms),
                                               milliseconds(100), [&] { ++notices; });
        const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        if (ender.joinable()) ender.join();
        EXPECT_EQ(turn.state(), c.state) << c.label;
        EXPECT_EQ(notices, c.notices) << c.label;
        EXPECT_GE(seconds, c.least_seconds) << c.label;
        EXPECT_LE(seconds, c.most_seconds) << c.label;
    }
}

TEST(MachineTurn, AKeptTurnShowsWhenSomeoneWaitsAndStepsOutOfNesting) {
    const std::string name = private_turn_name();
    MACHINE_TURN kept = MACHINE_TURN::take(name.c_str(), milliseconds(100), milliseconds(100),
                                           nullptr);
    ASSERT_EQ(kept.state(), TURN_STATE::HELD);
    const int signal = static_cast<int>(kept.wanted_signal());
    ASSERT_GE(signal, 0);
    auto asked = [&] {
        pollfd entry{signal, POLLIN, 0};
        return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN);
    };
    EXPECT_FALSE(asked());
    kept.step_out();
    // Out of it, this thread waits like anyone else, and its wait shows.
    EXPECT_EQ(MACHINE_TURN::take(name.c_str(), milliseconds(200), milliseconds(200), nullptr)
                  .state(),
              TURN_STATE::TIMED_OUT);
    EXPECT_TRUE(asked());
    kept.step_in();
    EXPECT_EQ(MACHINE_TURN::take(name.c_str(), milliseconds(200), milliseconds(200), nullptr)
                  .state(),
              TURN_STATE::NESTED);
    kept.release();
    EXPECT_EQ(kept.wanted_signal(), -1);
    EXPECT_EQ(MACHINE_TURN::take(name.c_str(), milliseconds(200), milliseconds(200), nullptr)
                  .state(),
              TURN_STATE::HELD);
}

TEST(MachineTurn, AGivenBackTurnIsFreeForAnotherThreadAtOnce) {
    const std::string name = private_turn_name();
    MACHINE_TURN first = MACHINE_TURN::take(name.c_str(), milliseconds(100), milliseconds(100),
                                            nullptr);
    ASSERT_EQ(first.state(), TURN_STATE::HELD);
    TURN_STATE other = TURN_STATE::UNAVAILABLE;
    std::thread([&] {
        other = MACHINE_TURN::take(name.c_str(), milliseconds(100), milliseconds(100), nullptr)
                    .state();
    }).join();
    EXPECT_EQ(other, TURN_STATE::TIMED_OUT);  // threads of one process take turns too
    first.release();
    std::thread([&] {
        other = MACHINE_TURN::take(name.c_str(), milliseconds(100), milliseconds(100), nullptr)
                    .state();
    }).join();
    EXPECT_EQ(other, TURN_STATE::HELD);
}

}  // namespace
