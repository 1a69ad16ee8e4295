// What the isolated lifetime costs: a trivial call against resident and
// fresh (bench_calls.cpp has those and the bare cycle), the throughput of
// eight host threads against one, and a 256 MB bitstream in time and in the
// peak memory of the host, the worker and the call's child together.
#include "lyr_python_mgr.h"

#include "host/ozk_msg.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct ISOLATED_TREE {
    fs::path root;
    std::string script;
    ISOLATED_TREE() {
        std::string pattern = (fs::temp_directory_path() / "lyr_bench_isolated_XXXXXX").string();
        root = mkdtemp(pattern.data());
        fs::create_directories(root / "common/python");
        fs::create_directories(root / "unshipped/python");
        const fs::path source = root / "common/python/lyr_python_common_function.py";
        std::ofstream(source) << "def query_opn_name(name):\n    return len(name)\n";
        const std::string compile = std::string(LYR_BENCH_PYTHON) +
                                    " -c \"import py_compile,sys; py_compile.compile(sys.argv[1], "
                                    "cfile=sys.argv[1] + 'c', doraise=True)\" " + source.string();
        if (std::system(compile.c_str()) != 0) std::abort();
        script = (root / "common/python/bench_big.py").string();
        std::ofstream(script) << "def sign(data):\n    data[0] ^= 1\n    return data\n";
    }
    ~ISOLATED_TREE() {
        std::error_code error;
        fs::remove_all(root, error);
    }
    void use(const char* lifetime) const {
        setenv("LYR_PROGRAMMER_COMMON_DIR", (root / "common").c_str(), 1);
        setenv("LYR_PROGRAMMER_UNSHIPPED_DIR", (root / "unshipped").c_str(), 1);
        setenv("LYR_PROGRAMMER_BIN_DIR", root.c_str(), 1);
        setenv("LYR_PYTHON_INTERPRETER", lifetime, 1);
    }
};

const ISOLATED_TREE& tree() {
    static ISOLATED_TREE instance;
    return instance;
}

void BM_query_isolated(benchmark::State& state) {
    tree().use("isolated");
    for (auto _ : state) benchmark::DoNotOptimize(LYR_PYTHON_MGR::query_opn_name("opn"));
    tree().use("resident");
}
BENCHMARK(BM_query_isolated)->Unit(benchmark::kMillisecond);

// The first thread sets the lifetime before the loop's start, which every
// thread passes together.
//
// What the ratio of eight threads to one depends on: each call costs some
// 5 ms of processor time in all (the worker's fork, the spare's warm-up,
// which copies the pages every call writes, the call, the child's exit),
// while one thread waits about 2 ms for it; and each of the four workers
// forks its spares one after the other. So eight threads reach about four
// times one thread's calls per second with ten or more idle cores (4.2x on
// this 15-core virtual machine), and no more than the idle cores allow
// elsewhere: about twice on a machine with 2 cores.
void BM_isolated_throughput(benchmark::State& state) {
    if (state.thread_index() == 0) tree().use("isolated");
    for (auto _ : state) benchmark::DoNotOptimize(LYR_PYTHON_MGR::query_opn_name("opn"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_isolated_throughput)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- a 256 MB bitstream ----------------------------------------------------------------

// A process's proportional set size, less what its mappings of memory
// files add, which the files below count whole.
long private_share_kb(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/smaps");
    long pss = 0;
    bool memory_file = false;
    for (std::string line; std::getline(maps, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
            line.find(' ') < line.find(':')) {
            memory_file = line.find(" /memfd:") != std::string::npos;  // a mapping's first line
        } else if (line.rfind("Pss:", 0) == 0 && !memory_file) {
            pss += std::atol(line.c_str() + 4);
        }
    }
    return pss;
}

// The memory files a process holds open or mapped: a block on its way to or
// from a child lives in one, and while neither side maps it no set size
// shows it.
void add_memory_files(pid_t pid, std::map<ino_t, long>& files) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    for (const char* where : {"fd", "map_files"}) {
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator(proc / where, error)) {
            std::error_code link_error;
            const std::string target = fs::read_symlink(entry.path(), link_error).string();
            if (link_error || target.rfind("/memfd:", 0) != 0) continue;
            struct stat status {};
            if (stat(entry.path().c_str(), &status) == 0)
                files[status.st_ino] = static_cast<long>(status.st_blocks) / 2;
        }
    }
}

// Every thread's children: a worker is the child of whichever host thread
// made the call that started it.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code error;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const fs::directory_entry& task : fs::directory_iterator(tasks, error)) {
        std::ifstream list(task.path() / "children");
        for (pid_t child; list >> child;) children.push_back(child);
    }
    return children;
}

// This process, its children (the workers) and theirs (the calls), each
// counted for its share of the pages it shares, and every memory file among
// them once.
long family_kb() {
    long total = 0;
    std::map<ino_t, long> files;
    std::vector<pid_t> pending{getpid()};
    while (!pending.empty()) {
        const pid_t pid = pending.back();
        pending.pop_back();
        total += private_share_kb(pid);
        add_memory_files(pid, files);
        for (pid_t child : children_of(pid)) pending.push_back(child);
    }
    for (const auto& file : files) total += file.second;
    return total;
}

class PEAK_SAMPLER {
public:
    PEAK_SAMPLER() : thread_([this] {
        while (!stop_) {
            const long now = family_kb();
            if (now > peak_) peak_ = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }) {}
    ~PEAK_SAMPLER() { stop(); }
    long stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

void big_bitstream(benchmark::State& state, const char* lifetime) {
    constexpr std::uint32_t SIZE = 256u << 20;
    tree().use(lifetime);
    std::vector<unsigned char> data(SIZE, 0x5a);
    const long before = family_kb();
    long peak = 0;
    for (auto _ : state) {
        PEAK_SAMPLER sampler;
        std::uint32_t out_size = 0;
        unsigned char* out =
            LYR_PYTHON_MGR::modify_bitstream(data.data(), SIZE, out_size, tree().script, "sign", {});
        if (!out || out_size != SIZE) state.SkipWithError("the bitstream did not come back");
        delete[] out;
        peak = std::max(peak, sampler.stop());
    }
    state.counters["payload_mb"] = SIZE / 1048576.0;
    state.counters["peak_mb"] = peak / 1024.0;
    state.counters["before_mb"] = before / 1024.0;
    tree().use("resident");
}

void BM_bitstream_256mb_resident(benchmark::State& state) { big_bitstream(state, "resident"); }
void BM_bitstream_256mb_isolated(benchmark::State& state) { big_bitstream(state, "isolated"); }
BENCHMARK(BM_bitstream_256mb_resident)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bitstream_256mb_isolated)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
