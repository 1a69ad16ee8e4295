// What one call costs: resident and fresh interpreters against their floors
// (a bare interpreter cycle, a python3 process per call), the failure-reason
// channel's cost (the same call with and without a listening window), and
// the resident interpreter's memory over many calls.
// tools/bench runs this and prints the table with its ratios.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "lyr_python_mgr.h"

#include "host/ozk_msg.h"
#include "host/ozk_py.h"
#include "process_meter.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
extern char** environ;

namespace {

// A programmer tree with the scripts the benchmarks call, made once.
struct BENCH_TREE {
    fs::path root;
    BENCH_TREE() {
        std::string pattern = (fs::temp_directory_path() / "lyr_bench_XXXXXX").string();
        root = mkdtemp(pattern.data());
        fs::create_directories(root / "common/python");
        fs::create_directories(root / "unshipped/python");
        write("common/python/lyr_python_common_function.py",
              "def query_opn_name(name):\n    return len(name)\n"
              "def get_vek_root_key(vek, argument, key):\n    return True\n");
        compile("common/python/lyr_python_common_function.py",
                "common/python/lyr_python_common_function.pyc");
        write("common/python/bench_sign.py",
              "import socket\n"
              "def sign(data):\n    return bytearray(data)\n"
              "def fail_quietly(data):\n    raise ValueError('bad')\n"
              "def idle():\n    return None\n"
              "def fail_with_reasons(data):\n"
              "    with socket.create_connection(('127.0.0.1', 57343)) as s:\n"
              "        s.sendall(b'first !@#$^&*() second')\n"
              "    raise ValueError('bad')\n");
        // An installed tree was not written a moment ago. The resident
        // interpreter lists a script directory again on every call while
        // its last change is under two seconds old (a file added within the
        // same timestamp tick would go unseen otherwise), which a tree made
        // just before the first benchmark would measure instead of the call.
        for (const char* directory : {"common/python", "unshipped/python"})
            fs::last_write_time(root / directory,
                                fs::last_write_time(root / directory) - std::chrono::hours(1));
        setenv("LYR_PROGRAMMER_COMMON_DIR", (root / "common").c_str(), 1);
        setenv("LYR_PROGRAMMER_UNSHIPPED_DIR", (root / "unshipped").c_str(), 1);
        setenv("LYR_PROGRAMMER_BIN_DIR", root.c_str(), 1);
    }
    ~BENCH_TREE() {
        std::error_code error;
        fs::remove_all(root, error);
    }
    void write(const char* path, const char* text) const { std::ofstream(root / path) << text; }
    void compile(const char* source, const char* target) const {
        const std::string command = std::string(LYR_BENCH_PYTHON) +
                                    " -c \"import py_compile,sys; py_compile.compile(sys.argv[1], "
                                    "cfile=sys.argv[2], doraise=True)\" " +
                                    (root / source).string() + " " + (root / target).string();
        if (std::system(command.c_str()) != 0) std::abort();
        fs::remove(root / source);
    }
};

const BENCH_TREE& tree() {
    static BENCH_TREE instance;
    return instance;
}

struct SILENT_REPORT final : MSG_REPORT {
    bool report(const MSG_POST&) override { return true; }
};

void use_lifetime(const char* lifetime) { setenv("LYR_PYTHON_INTERPRETER", lifetime, 1); }

void BM_query_resident(benchmark::State& state) {
    tree();
    use_lifetime("resident");
    // The interpreter starts outside the timing: tools/bench interleaves
    // these repetitions with others that shut it down.
    LYR_PYTHON_MGR::query_opn_name("opn");
    process_meter::PROCESSOR_TIME processor("");  // the host's alone
    for (auto _ : state) benchmark::DoNotOptimize(LYR_PYTHON_MGR::query_opn_name("opn"));
    processor.finish(state);
}
BENCHMARK(BM_query_resident)->Unit(benchmark::kMicrosecond);

void BM_query_fresh(benchmark::State& state) {
    tree();
    use_lifetime("fresh");
    // Outside the timing: the first fresh call shuts down a resident
    // interpreter that an interleaved repetition left running.
    LYR_PYTHON_MGR::query_opn_name("opn");
    for (auto _ : state) benchmark::DoNotOptimize(LYR_PYTHON_MGR::query_opn_name("opn"));
    use_lifetime("resident");
}
BENCHMARK(BM_query_fresh)->Unit(benchmark::kMillisecond);

// The floor for fresh: what CPython itself needs to start, import the
// module and shut down.
void BM_bare_interpreter_cycle(benchmark::State& state) {
    const std::string directory = (tree().root / "common/python").string();
    use_lifetime("fresh");
    LYR_PYTHON_MGR::query_opn_name("opn");  // no resident interpreter is left running
    for (auto _ : state) {
        PyConfig config;
        PyConfig_InitPythonConfig(&config);
        config.install_signal_handlers = 0;
        config.use_environment = 0;
        PyConfig_SetBytesString(&config, &config.program_name, LYR_BENCH_PYTHON);
        Py_InitializeFromConfig(&config);
        PyConfig_Clear(&config);
        PyObject* path = PySys_GetObject("path");
        PyObject* entry = PyUnicode_FromString(directory.c_str());
        PyList_Insert(path, 0, entry);
        Py_DECREF(entry);
        PyObject* module = PyImport_ImportModule("lyr_python_common_function");
        Py_XDECREF(module);
        Py_FinalizeEx();
    }
    use_lifetime("resident");
}
BENCHMARK(BM_bare_interpreter_cycle)->Unit(benchmark::kMillisecond);

// The floor for resident: an interpreter that stays up and, per call,
// imports the script's module from its file, calls the function, converts
// the result and drops the module again, so that the next call reads the
// file afresh.
void BM_resident_floor(benchmark::State& state) {
    const std::string directory = (tree().root / "common/python").string();
    use_lifetime("fresh");
    LYR_PYTHON_MGR::query_opn_name("opn");  // no resident interpreter is left running
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.install_signal_handlers = 0;
    config.use_environment = 0;
    PyConfig_SetBytesString(&config, &config.program_name, LYR_BENCH_PYTHON);
    Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    PyObject* path = PySys_GetObject("path");
    PyObject* entry = PyUnicode_FromString(directory.c_str());
    PyList_Insert(path, 0, entry);
    Py_DECREF(entry);
    PyObject* name = PyUnicode_FromString("lyr_python_common_function");
    PyThreadState* saved = PyEval_SaveThread();
    const auto call = [name] {
        PyGILState_STATE gil = PyGILState_Ensure();
        PyObject* module = PyImport_Import(name);
        PyObject* result = module ? PyObject_CallMethod(module, "query_opn_name", "s", "opn")
                                  : nullptr;
        if (!result) std::abort();
        benchmark::DoNotOptimize(PyLong_AsLong(result));
        Py_DECREF(result);
        Py_DECREF(module);
        PyDict_DelItem(PyImport_GetModuleDict(), name);
        PyGILState_Release(gil);
    };
    call();  // as the resident call, past the first import's one-time work
    for (auto _ : state) call();
    PyEval_RestoreThread(saved);
    Py_DECREF(name);
    Py_FinalizeEx();
    use_lifetime("resident");
}
BENCHMARK(BM_resident_floor)->Unit(benchmark::kMicrosecond);

// What users do without the library: one python3 process per call.
void BM_python3_subprocess(benchmark::State& state) {
    const std::string code = "import sys; sys.path.insert(0, '" +
                             (tree().root / "common/python").string() +
                             "'); import lyr_python_common_function as m; m.query_opn_name('opn')";
    char* const argv[] = {const_cast<char*>(LYR_BENCH_PYTHON), const_cast<char*>("-c"),
                          const_cast<char*>(code.c_str()), nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawn(&pid, LYR_BENCH_PYTHON, nullptr, nullptr, argv, environ) != 0) std::abort();
        int status = 0;
        waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_python3_subprocess)->Unit(benchmark::kMillisecond);

void bitstream_call(benchmark::State& state, const char* function) {
    tree();
    use_lifetime("resident");
    SILENT_REPORT silent;
    MSG_REPORT* previous = msg_set_active_report(&silent);
    const unsigned char data[16] = {1, 2, 3};
    for (auto _ : state) {
        std::uint32_t size = 0;
        unsigned char* out = LYR_PYTHON_MGR::modify_bitstream(data, sizeof(data), size,
                                                              (tree().root / "common/python/bench_sign.py").string(),
                                                              function, {});
        delete[] out;
    }
    msg_set_active_report(previous);
}

void BM_bitstream_success(benchmark::State& state) { bitstream_call(state, "sign"); }
void BM_bitstream_failure_without_reasons(benchmark::State& state) {
    bitstream_call(state, "fail_quietly");
}
void BM_bitstream_failure_with_two_reasons(benchmark::State& state) {
    bitstream_call(state, "fail_with_reasons");
}
BENCHMARK(BM_bitstream_success)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bitstream_failure_without_reasons)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bitstream_failure_with_two_reasons)->Unit(benchmark::kMicrosecond);

// Two calls of one function each in the same compiled script, one without a
// failure-reason window (query_opn_name) and one with a window around its
// interpreter (get_vek_root_key): what listening adds to a call, measured as
// a native tool meets it.
void BM_call_not_listening(benchmark::State& state) {
    tree();
    use_lifetime("resident");
    for (auto _ : state) benchmark::DoNotOptimize(LYR_PYTHON_MGR::query_opn_name("opn"));
}
void BM_call_listening(benchmark::State& state) {
    tree();
    use_lifetime("resident");
    for (auto _ : state) {
        std::uint32_t size = 0;
        delete[] LYR_PYTHON_MGR::get_vek_root_key("key.vky", size, "--key");
    }
}
BENCHMARK(BM_call_not_listening)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_call_listening)->Unit(benchmark::kMicrosecond);

// The same two calls in turn, each timed on its own: a burst of load on a
// shared machine then falls on both alike, so their ratio holds where the
// two benchmarks above, run one after the other, can meet different load.
void BM_call_pair_in_turn(benchmark::State& state) {
    tree();
    use_lifetime("resident");
    using clock = std::chrono::steady_clock;
    clock::duration without{}, with{};
    for (auto _ : state) {
        const clock::time_point start = clock::now();
        benchmark::DoNotOptimize(LYR_PYTHON_MGR::query_opn_name("opn"));
        const clock::time_point middle = clock::now();
        std::uint32_t size = 0;
        delete[] LYR_PYTHON_MGR::get_vek_root_key("key.vky", size, "--key");
        with += clock::now() - middle;
        without += middle - start;
    }
    const double calls = static_cast<double>(state.iterations());
    state.counters["not_listening_us"] =
        std::chrono::duration<double, std::micro>(without).count() / calls;
    state.counters["listening_us"] = std::chrono::duration<double, std::micro>(with).count() / calls;
}
BENCHMARK(BM_call_pair_in_turn)->Unit(benchmark::kMicrosecond);

long resident_set_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

void BM_resident_memory(benchmark::State& state) {
    tree();
    use_lifetime("resident");
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) LYR_PYTHON_MGR::query_opn_name("opn");
        const long after_100 = resident_set_kb();
        for (int i = 100; i < 10000; ++i) LYR_PYTHON_MGR::query_opn_name("opn");
        const long after_10000 = resident_set_kb();
        state.counters["rss_after_100_kb"] = static_cast<double>(after_100);
        state.counters["rss_after_10000_kb"] = static_cast<double>(after_10000);
    }
}
BENCHMARK(BM_resident_memory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
