// The isolated lifetime's floor: its design (a worker with an interpreter
// up and a module imported, children forked ahead, each taking one call on
// a socket of its own, then ending and reaped by the worker, which reports
// how it ended) with nothing else, against the same libpython, without the
// library (isolated_floor_worker.cpp). tools/bench prints the library's
// isolated call against it in time, processor time and the calls per
// second of eight host threads.
//
// The library's call returns at its child's answer; the child's end comes
// back later, on a socket the call has left. So the floor's call that the
// library is measured against waits for the reply only. The same call
// waiting for the exit status too is the figure for a design that would.
//
// The same floor whose children import the module at the call (as the
// library's must) is what the design costs under the library's contract.
#include "floor_protocol.h"
#include "process_meter.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
extern char** environ;

namespace {

class UNIQUE_FD {
public:
    explicit UNIQUE_FD(int fd = -1) : fd_(fd) {}
    UNIQUE_FD(UNIQUE_FD&& other) noexcept : fd_(other.release()) {}
    UNIQUE_FD& operator=(UNIQUE_FD&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~UNIQUE_FD() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

struct MODULE_DIRECTORY {
    fs::path path;
    MODULE_DIRECTORY() {
        std::string pattern = (fs::temp_directory_path() / "lyr_bench_floor_XXXXXX").string();
        path = mkdtemp(pattern.data());
        std::ofstream(path / "floor_call.py") << "def query_opn_name(name):\n    return len(name)\n";
    }
    ~MODULE_DIRECTORY() {
        std::error_code error;
        fs::remove_all(path, error);
    }
};

class FLOOR_WORKER {
public:
    FLOOR_WORKER(const fs::path& modules, bool import_at_call) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) throw std::runtime_error("socketpair");
        control_.reset(ends[0]);
        UNIQUE_FD worker_end(ends[1]);
        fcntl(control_.get(), F_SETFD, FD_CLOEXEC);
        const std::string fd_text = std::to_string(worker_end.get());
        char* const argv[] = {const_cast<char*>(LYR_BENCH_FLOOR_WORKER), const_cast<char*>(fd_text.c_str()),
                              const_cast<char*>(modules.c_str()),
                              import_at_call ? const_cast<char*>("import") : nullptr, nullptr};
        if (posix_spawn(&pid_, LYR_BENCH_FLOOR_WORKER, nullptr, nullptr, argv, environ) != 0)
            throw std::runtime_error("posix_spawn " LYR_BENCH_FLOOR_WORKER);
    }
    ~FLOOR_WORKER() {
        spares_.clear();
        control_.reset();
        waitpid(pid_, nullptr, 0);
    }

    // One call on a spare child: the length of `name`, as the module says.
    long call(const std::string& name, bool wait_for_exit) {
        SPARE spare = take_spare(wait_for_exit);
        long value = -1;
        if (write(spare.call.get(), name.data(), name.size()) != static_cast<ssize_t>(name.size()) ||
            read(spare.call.get(), &value, sizeof value) != sizeof value)
            throw std::runtime_error("the floor's child did not answer");
        spare.call.reset();
        if (wait_for_exit) {
            std::lock_guard<std::mutex> lock(mutex_);
            while (!ended_.count(spare.pid)) receive_note();
            if (ended_[spare.pid] != 0) throw std::runtime_error("the floor's child failed");
            ended_.erase(spare.pid);
        }
        return value;
    }

private:
    struct SPARE {
        pid_t pid;
        UNIQUE_FD call;
    };

    SPARE take_spare(bool wait_for_exit) {
        std::lock_guard<std::mutex> lock(mutex_);
        while (spares_.empty()) receive_note();
        SPARE spare = std::move(spares_.front());
        spares_.pop_front();
        if (wait_for_exit) awaited_.emplace(spare.pid, true);
        return spare;
    }

    // Under the lock: one note from the worker, filed.
    void receive_note() {
        FLOOR_NOTE note{};
        iovec part{&note, sizeof note};
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        if (recvmsg(control_.get(), &message, MSG_CMSG_CLOEXEC) != sizeof note)
            throw std::runtime_error("the floor's worker ended");
        if (note.kind == FLOOR_NOTE::SPARE) {
            const cmsghdr* header = CMSG_FIRSTHDR(&message);
            if (!header || header->cmsg_type != SCM_RIGHTS) throw std::runtime_error("a spare without its socket");
            int descriptor = -1;
            std::memcpy(&descriptor, CMSG_DATA(header), sizeof descriptor);
            spares_.push_back({note.pid, UNIQUE_FD(descriptor)});
        } else if (awaited_.erase(note.pid)) {
            ended_[note.pid] = note.wait_status;
        }
    }

    UNIQUE_FD control_;
    pid_t pid_ = 0;
    std::mutex mutex_;
    std::deque<SPARE> spares_;
    std::map<pid_t, bool> awaited_;
    std::map<pid_t, int> ended_;
};

// Four workers, as the library starts for calls of several threads at
// once; a thread calls the worker of its index.
class FLOOR_POOL {
public:
    explicit FLOOR_POOL(bool import_at_call) {
        for (int i = 0; i < 4; ++i)
            workers_.push_back(std::make_unique<FLOOR_WORKER>(modules_.path, import_at_call));
        for (auto& worker : workers_) worker->call("opn", true);  // up and forked ahead
    }
    FLOOR_WORKER& worker(int thread) { return *workers_[static_cast<std::size_t>(thread) % workers_.size()]; }

private:
    MODULE_DIRECTORY modules_;
    std::vector<std::unique_ptr<FLOOR_WORKER>> workers_;
};

FLOOR_POOL& pool(bool import_at_call = false) {
    if (import_at_call) {
        static FLOOR_POOL importing(true);
        return importing;
    }
    static FLOOR_POOL calling(false);
    return calling;
}

constexpr const char* FLOOR_WORKER_NAME = "lyr_bench_floor";

void floor_call(benchmark::State& state, bool wait_for_exit, bool import_at_call) {
    FLOOR_WORKER& worker = pool(import_at_call).worker(0);
    process_meter::PROCESSOR_TIME processor(FLOOR_WORKER_NAME);
    for (auto _ : state) benchmark::DoNotOptimize(worker.call("opn", wait_for_exit));
    processor.finish(state);
}
void BM_floor_call(benchmark::State& state) { floor_call(state, false, false); }
void BM_floor_call_exit_status(benchmark::State& state) { floor_call(state, true, false); }
void BM_floor_call_importing(benchmark::State& state) { floor_call(state, false, true); }
BENCHMARK(BM_floor_call)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_floor_call_exit_status)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_floor_call_importing)->Unit(benchmark::kMillisecond);

void BM_floor_back_to_back(benchmark::State& state) {
    FLOOR_WORKER& worker = pool().worker(0);
    process_meter::CALL_TIMES times;
    for (auto _ : state) times.time([&] { benchmark::DoNotOptimize(worker.call("opn", false)); });
    times.finish(state);
}
BENCHMARK(BM_floor_back_to_back)->Unit(benchmark::kMillisecond);

void floor_throughput(benchmark::State& state, bool import_at_call) {
    if (state.thread_index() == 0) pool(import_at_call);
    FLOOR_WORKER* worker = nullptr;
    for (auto _ : state) {
        if (!worker) worker = &pool(import_at_call).worker(state.thread_index());
        benchmark::DoNotOptimize(worker->call("opn", false));
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_floor_throughput(benchmark::State& state) { floor_throughput(state, false); }
void BM_floor_importing_throughput(benchmark::State& state) { floor_throughput(state, true); }
BENCHMARK(BM_floor_throughput)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_floor_importing_throughput)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
