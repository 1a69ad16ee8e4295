// What the isolated benchmarks count besides time: the processor time and
// the peak memory of this process and of the workers it started, read from
// /proc. A worker's times include those of the children it has reaped, so
// a call's process is counted once it has ended and its worker has seen it.
#pragma once

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

namespace process_meter {

// Every thread's children: a process started from a host thread is the
// child of that thread.
inline std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const std::filesystem::directory_entry& task :
         std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream list(task.path() / "children");
        for (pid_t child; list >> child;) children.push_back(child);
    }
    return children;
}

inline std::string command_name(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

// This process's children whose command name starts with `prefix`.
inline std::vector<pid_t> workers_named(const std::string& prefix) {
    std::vector<pid_t> workers;
    for (pid_t child : children_of(getpid()))
        if (command_name(child).rfind(prefix, 0) == 0) workers.push_back(child);
    return workers;
}

// utime + stime + cutime + cstime, in milliseconds.
inline double process_and_reaped_ms(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) return 0;
    std::istringstream fields(text.substr(name_end + 2));
    std::string field;
    double ticks = 0;
    // After the name: state is field 3, utime 14 ... cstime 17.
    for (int number = 3; number <= 17 && fields >> field; ++number)
        if (number >= 14) ticks += std::atof(field.c_str());
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double own_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Processor time of this process and of the workers named `prefix`, with
// the calls they reaped; of this process alone for an empty prefix.
inline double family_ms(const std::string& worker_prefix) {
    double total = own_ms();
    if (worker_prefix.empty()) return total;
    for (pid_t worker : workers_named(worker_prefix)) total += process_and_reaped_ms(worker);
    return total;
}

// Counts a benchmark's processor time per iteration into cpu_ms: made
// before its loop, `finish` after it.
class PROCESSOR_TIME {
public:
    explicit PROCESSOR_TIME(std::string worker_prefix)
        : prefix_(std::move(worker_prefix)), start_(family_ms(prefix_)) {}
    void finish(benchmark::State& state) const {
        // The last call's process ends and is reaped just after its answer.
        if (!prefix_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const double spent = family_ms(prefix_) - start_;
        state.counters["cpu_ms"] = spent / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    }

private:
    std::string prefix_;
    double start_;
};

// The peak resident set size (VmHWM), and its reset to the present size.
inline long peak_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}
inline void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Timing each call of a loop: the median and the 90th percentile.
class CALL_TIMES {
public:
    using clock = std::chrono::steady_clock;
    template <class CALL> void time(CALL&& call) {
        const clock::time_point start = clock::now();
        call();
        times_.push_back(std::chrono::duration<double, std::milli>(clock::now() - start).count());
    }
    void finish(benchmark::State& state) {
        if (times_.empty()) return;
        std::sort(times_.begin(), times_.end());
        state.counters["p50_ms"] = times_[times_.size() / 2];
        state.counters["p90_ms"] = times_[times_.size() * 9 / 10];
    }

private:
    std::vector<double> times_;
};

}  // namespace process_meter
