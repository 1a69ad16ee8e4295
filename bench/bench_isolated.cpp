// What the isolated lifetime costs: a trivial call against resident and
// fresh (bench_calls.cpp has those and the bare cycle) and against the
// design's floor (bench_floor.cpp), in time, in the spread of back-to-back
// calls and in processor time; the throughput of eight host threads against
// one; and a 256 MB bitstream in time and in the peak memory of the host,
// the worker and the call's child together.
#include "lyr_python_mgr.h"

#include "host/ozk_msg.h"
#include "process_meter.h"

#include <benchmark/benchmark.h>

#include <sys/prctl.h>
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

using process_meter::children_of;

// The worker's first process ends as soon as it has forked the worker
// proper, which would then be adopted by init. Adopted here instead, the
// workers are this process's children, whose processor time and memory
// the benchmarks below read.
const bool workers_adopted = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;

constexpr const char* LIBRARY_WORKER_NAME = "lyr-python-work";  // as /proc shows lyr-python-worker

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
    LYR_PYTHON_MGR::query_opn_name("opn");  // the worker is up, outside the count
    process_meter::PROCESSOR_TIME processor(LIBRARY_WORKER_NAME);
    for (auto _ : state) benchmark::DoNotOptimize(LYR_PYTHON_MGR::query_opn_name("opn"));
    processor.finish(state);
    if (!workers_adopted) state.SkipWithError("the workers' processor time cannot be read");
    tree().use("resident");
}
BENCHMARK(BM_query_isolated)->Unit(benchmark::kMillisecond);

// Calls one right after the other, each timed: a call that reaches a spare
// still getting ready waits for it, which the median hides and the 90th
// percentile shows.
void BM_isolated_back_to_back(benchmark::State& state) {
    tree().use("isolated");
    LYR_PYTHON_MGR::query_opn_name("opn");
    process_meter::CALL_TIMES times;
    for (auto _ : state) times.time([] { benchmark::DoNotOptimize(LYR_PYTHON_MGR::query_opn_name("opn")); });
    times.finish(state);
    tree().use("resident");
}
BENCHMARK(BM_isolated_back_to_back)->Unit(benchmark::kMillisecond);

// The first thread sets the lifetime before the loop's start, which every
// thread passes together.
//
// What the ratio of eight threads to one depends on: each call costs some
// 5 ms of processor time in all (the worker's fork, the spare's copies of
// the pages calls write, the call, the child's exit), while one thread
// waits about 1 ms for it; and each of the four workers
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

// Memory files that a process holds open but has not mapped: no resident
// set size shows their pages.
void add_unmapped_memory_files(pid_t pid, std::map<ino_t, long>& files) {
    std::map<ino_t, long> open, mapped;
    const fs::path proc = "/proc/" + std::to_string(pid);
    for (auto [where, found] : {std::pair{"fd", &open}, std::pair{"map_files", &mapped}}) {
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator(proc / where, error)) {
            std::error_code link_error;
            const std::string target = fs::read_symlink(entry.path(), link_error).string();
            if (link_error || target.rfind("/memfd:", 0) != 0) continue;
            struct stat status {};
            if (stat(entry.path().c_str(), &status) == 0)
                (*found)[status.st_ino] = static_cast<long>(status.st_blocks) / 2;
        }
    }
    for (const auto& file : open)
        if (!mapped.count(file.first)) files.insert(file);
}

// Samples, every 2 ms, the family's proportional set size with its memory
// files, and for the peak resident set sizes what the processes' own high
// marks cannot show: the largest of the workers' children (the call's, a
// process that is gone by the end) and the memory files no process maps.
class PEAK_SAMPLER {
public:
    PEAK_SAMPLER() : thread_([this] {
        while (!stop_) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }) {}
    ~PEAK_SAMPLER() { stop(); }
    long stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }
    long call_child_peak_kb() const { return call_child_peak_; }
    long unmapped_files_peak_kb() const { return unmapped_files_peak_; }

private:
    void sample() {
        peak_ = std::max<long>(peak_, family_kb());
        std::map<ino_t, long> files;
        add_unmapped_memory_files(getpid(), files);
        for (pid_t worker : process_meter::workers_named(LIBRARY_WORKER_NAME)) {
            add_unmapped_memory_files(worker, files);
            for (pid_t child : children_of(worker)) {
                call_child_peak_ = std::max<long>(call_child_peak_, process_meter::peak_kb(child));
                add_unmapped_memory_files(child, files);
            }
        }
        long total = 0;
        for (const auto& file : files) total += file.second;
        unmapped_files_peak_ = std::max<long>(unmapped_files_peak_, total);
    }

    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::atomic<long> call_child_peak_{0};
    std::atomic<long> unmapped_files_peak_{0};
    std::thread thread_;
};

void big_bitstream(benchmark::State& state, const char* lifetime) {
    constexpr std::uint32_t SIZE = 256u << 20;
    tree().use(lifetime);
    std::vector<unsigned char> data(SIZE, 0x5a);
    const long before = family_kb();
    long peak = 0;
    long peak_rss = 0;
    for (auto _ : state) {
        const bool isolated = std::string(lifetime) == "isolated";
        const std::vector<pid_t> workers =
            isolated ? process_meter::workers_named(LIBRARY_WORKER_NAME) : std::vector<pid_t>{};
        process_meter::reset_peak(getpid());
        for (pid_t worker : workers) process_meter::reset_peak(worker);
        PEAK_SAMPLER sampler;
        std::uint32_t out_size = 0;
        unsigned char* out =
            LYR_PYTHON_MGR::modify_bitstream(data.data(), SIZE, out_size, tree().script, "sign", {});
        if (!out || out_size != SIZE) state.SkipWithError("the bitstream did not come back");
        delete[] out;
        peak = std::max(peak, sampler.stop());
        // The sum of peaks: an upper bound where they came at different moments.
        long rss = process_meter::peak_kb(getpid()) + sampler.unmapped_files_peak_kb();
        if (isolated) rss += sampler.call_child_peak_kb();
        for (pid_t worker : workers) rss += process_meter::peak_kb(worker);
        peak_rss = std::max(peak_rss, rss);
    }
    state.counters["payload_mb"] = SIZE / 1048576.0;
    state.counters["peak_mb"] = peak / 1024.0;
    state.counters["peak_rss_mb"] = peak_rss / 1024.0;
    state.counters["before_mb"] = before / 1024.0;
    tree().use("resident");
}

void BM_bitstream_256mb_resident(benchmark::State& state) { big_bitstream(state, "resident"); }
void BM_bitstream_256mb_isolated(benchmark::State& state) { big_bitstream(state, "isolated"); }
BENCHMARK(BM_bitstream_256mb_resident)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bitstream_256mb_isolated)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
