/*
 * Ends a process together with its descendants, using a pidfd for the process itself and the text
 * of /proc for what lies below it. The walk stops a process, waits for its state letter to show
 * that, then reads its children and stops them in turn; SIGKILL goes out only after the walk.
 * Waiting for the process to end is a separate call.
 */
#include "isolated/process_tree.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace lyr_python::isolated {

namespace {

// One budget for the whole walk, not for each process.
constexpr int STOP_LIMIT_MS = 1000;

// The state letter of /proc/PID/stat, after the command's closing ')'.
char state_of(pid_t pid) {
    const std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    // The command may itself hold ')' or spaces: in "7 (a) b) S 1" only the last ')' leads to the
    // 'S', two characters on.
    const std::size_t close = stat.rfind(')');
    // An unreadable stat gives empty text and so 'X', which ends the wait for a process that is
    // gone.
    if (close == std::string::npos || close + 2 >= stat.size()) return 'X';
    return stat[close + 2];
}

bool stopped_or_gone(char state) { return state == 'T' || state == 't' || state == 'Z' || state == 'X'; }

void wait_until_stopped(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    while (!stopped_or_gone(state_of(pid)) && std::chrono::steady_clock::now() < deadline) usleep(200);
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = opendir(tasks.c_str());
    if (!directory) return children;
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        // The kernel lists a child under the thread that forked it, so every thread's list is
        // read.
        const std::string list = read_small_file(tasks + "/" + entry->d_name + "/children");
        const char* at = list.c_str();
        char* end = nullptr;
        for (long child = std::strtol(at, &end, 10); end != at; child = std::strtol(at, &end, 10)) {
            children.push_back(static_cast<pid_t>(child));
            at = end;
        }
    }
    closedir(directory);
    return children;
}

}  // namespace

bool signal_process(int pidfd, int signal_number) {
    return syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0) == 0;
}

bool wait_for_end(int pidfd, int limit_ms) {
    pollfd waiting{pidfd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        // Worked out again after each EINTR, so signals don't extend the limit; clamped at 0
        // because poll takes a negative timeout as no limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int ready = poll(&waiting, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

void kill_process_tree(int pidfd, pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(STOP_LIMIT_MS);
    std::vector<pid_t> tree;
    if (signal_process(pidfd, SIGSTOP)) {
        tree.push_back(pid);
        // By index, since the loop appends to the vector it walks.
        for (std::size_t next = 0; next < tree.size(); ++next) {
            wait_until_stopped(tree[next], deadline);
            for (pid_t child : children_of(tree[next])) {
                if (std::find(tree.begin(), tree.end(), child) != tree.end()) continue;
                kill(child, SIGSTOP);
                tree.push_back(child);
            }
        }
    }
    signal_process(pidfd, SIGKILL);
    // Starts at 1: entry 0 was killed through its pidfd.
    for (std::size_t i = 1; i < tree.size(); ++i) kill(tree[i], SIGKILL);
}

std::string read_small_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char chunk[4096];
    // Files of /proc report size 0, so reading goes on until read returns nothing.
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

}  // namespace lyr_python::isolated
