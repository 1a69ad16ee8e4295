#include "programmer_tree.h"

#include "lyr_python_mgr.h"
#include "proc_entries.h"

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lyr_test {

// A null value unsets the variable for the object's lifetime. The old value is copied before the
// change, and saved_ stays empty when there was none, so the destructor can tell an unset variable
// from an empty one.
ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    if (value)
        setenv(name_.c_str(), value, 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (saved_)
        setenv(name_.c_str(), saved_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

ProgrammerTree::ProgrammerTree() {
    std::string pattern = (fs::temp_directory_path() / "lyr_tree_XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const char* dir : {"common/python/source", "common/python/hsm_managers", "common/nwfmt",
                            "unshipped/python/source", "unshipped/mysql", "bin", "work"})
        fs::create_directories(root_ / dir);
    env_.push_back(std::make_unique<ScopedEnv>("LYR_PROGRAMMER_COMMON_DIR", common().c_str()));
    env_.push_back(
        std::make_unique<ScopedEnv>("LYR_PROGRAMMER_UNSHIPPED_DIR", unshipped().c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("LYR_PROGRAMMER_BIN_DIR", bin().c_str()));
    saved_cwd_ = fs::current_path();
    fs::current_path(work());
}

// The working directory is moved out of the tree before the tree is deleted. The error_code
// overloads keep a failed step from throwing out of the destructor.
ProgrammerTree::~ProgrammerTree() {
    std::error_code error;
    fs::current_path(saved_cwd_, error);
    env_.clear();
    fs::remove_all(root_, error);
}

fs::path ProgrammerTree::write(const fs::path& path, const std::string& text) const {
    // A relative path is taken from the tree's root, while an absolute one is used unchanged.
    const fs::path full = path.is_absolute() ? path : root_ / path;
    fs::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary);
    out << text;
    return full;
}

// The extension decides: a .pyc path is compiled from the source, and any other path receives the
// source text itself.
fs::path ProgrammerTree::script(const fs::path& path, const std::string& source) const {
    const fs::path full = path.is_absolute() ? path : root_ / path;
    if (full.extension() != ".pyc") return write(full, source);
    // Compile from a source that is not left beside the .pyc, so that only
    // the compiled file can be imported.
    const fs::path source_file = write(root_ / "pyc_sources" / (full.filename().string() + ".py"), source);
    fs::create_directories(full.parent_path());
    const std::string command = "/usr/bin/python3 -c \"import py_compile,sys; "
                                "py_compile.compile(sys.argv[1], cfile=sys.argv[2], "
                                "doraise=True)\" '" +
                                source_file.string() + "' '" + full.string() + "'";
    // With doraise=True a syntax error makes the command fail, so a broken test script shows up
    // here and not later as a failed import.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("py_compile failed: " + command);
    return full;
}

fs::path ProgrammerTree::common_function(const std::string& source) const {
    return script(common() / "python/lyr_python_common_function.pyc", source);
}

// The file is unlinked at once: a test that crashes or is killed while
// capturing leaves nothing behind in /tmp.
StderrCapture::StderrCapture() {
    // Earlier buffered output is flushed first, or it would land in the capture.
    std::fflush(stderr);
    char name[] = "/tmp/lyr_stderr_XXXXXX";
    file_fd_ = mkstemp(name);
    if (file_fd_ < 0) throw std::runtime_error("mkstemp failed");
    unlink(name);
    saved_fd_ = dup(2);
    dup2(file_fd_, 2);
}

StderrCapture::~StderrCapture() {
    stop();
    close(file_fd_);
}

// Restores standard error and reads the captured file once. A negative saved_fd_ marks the capture
// as ended, so further calls return at once and keep the text.
void StderrCapture::stop() {
    if (saved_fd_ < 0) return;
    std::fflush(stderr);
    dup2(saved_fd_, 2);
    close(saved_fd_);
    saved_fd_ = -1;
    std::string text;
    char chunk[65536];
    for (off_t offset = 0;;) {
        // Writes through descriptor 2 moved the offset that file_fd_ shares, so a plain read would
        // start at the end. pread takes its own offset and starts from 0. An interrupted read is
        // repeated, while the end of the file or another error stops the loop.
        const ssize_t got = pread(file_fd_, chunk, sizeof chunk, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
        offset += got;
    }
    text_ = std::move(text);
}

// Asking for the text ends the capture; later output goes to the real standard error.
std::string StderrCapture::text() {
    stop();
    return *text_;
}

std::vector<std::string> StderrCapture::lines() {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> error_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Error", 0) == 0) out.push_back(line);
    return out;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The marker text makes a comparison in a test fail with the path in view. It also lets
    // thread_count pass over a thread that ended while it was looking.
    if (!in) return "<no file " + path.string() + ">";
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

std::string hex(const BYTES& bytes) { return hex(std::string(bytes.begin(), bytes.end())); }

int wait_for_child(pid_t child, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (ended < 0) return CHILD_HUNG;
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return CHILD_HUNG;
}

int run_in_forked_child(std::chrono::seconds limit, const std::function<int()>& body,
                        CHILD_END end) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return CHILD_HUNG;
    if (child == 0) {
        const int status = body();
        if (end == CHILD_END::THROUGH_EXIT) std::exit(status);
        _exit(status);
    }
    return wait_for_child(child, limit);
}

BYTES pattern(std::size_t n) {
    BYTES bytes(n);
    // Repeats 0, 85, 170, which are the bytes 0x00, 0x55 and 0xAA.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i % 3 * 85);
    return bytes;
}

bool run_command(const char* statement) {
    const char* argv[] = {"-c", statement};
    return LYR_PYTHON_MGR::run_python_file(2, argv);
}

// Sets the lifetime variable to "fresh" for a single trivial call; the previous setting returns
// when the function ends.
void end_resident_interpreter() {
    ScopedEnv fresh("LYR_PYTHON_INTERPRETER", "fresh");
    EXPECT_TRUE(run_command("pass"));
}

// Input and output go through files, not pipes, so large amounts on both sides cannot block each
// other. The file names depend only on the process id, so two calls must not overlap in one
// process.
PROCESS_RESULT run_lyr_python(const std::vector<std::string>& args, const std::string& input,
                              const char* output_device) {
    static const char* const program = LYR_TEST_BUILD_DIR "/lyr-python";
    const std::string stem =
        (fs::temp_directory_path() / "lyr_command_").string() + std::to_string(getpid());
    const std::string in_path = stem + ".in", out_path = stem + ".out", err_path = stem + ".err";
    std::ofstream(in_path, std::ios::binary) << input;
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int in = open(in_path.c_str(), O_RDONLY);
        const int out = output_device
                            ? open(output_device, O_WRONLY)
                            : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Status 126 means that a redirection failed and 127 that the program could not be
        // started. _exit skips the exit handlers and stdio buffers copied from the parent.
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(program, argv.data());
        _exit(127);
    }
    PROCESS_RESULT result;
    int wait_status = 0;
    if (child < 0 || waitpid(child, &wait_status, 0) != child) {
        ADD_FAILURE() << "could not run " << program;
        return result;
    }
    // Death by a signal becomes 128 plus its number, so signal 9 gives 137.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    if (!output_device) result.out = read_text(out_path);
    result.err = read_text(err_path);
    // With an output device there is no output file, and fs::remove simply returns false for a
    // missing path.
    for (const std::string& path : {in_path, out_path, err_path}) fs::remove(path);
    return result;
}

// Returns only what the code prints on standard output. The exit status is dropped, so a script
// that fails halfway gives the text printed up to then.
std::string run_python3(const std::string& code) {
    const std::string path = "/tmp/lyr_py_code_" + std::to_string(getpid()) + ".py";
    std::ofstream(path) << code;
    FILE* pipe = popen(("/usr/bin/python3 " + path).c_str(), "r");
    std::string out;
    std::array<char, 4096> chunk{};
    while (pipe && std::fgets(chunk.data(), chunk.size(), pipe)) out += chunk.data();
    if (pipe) pclose(pipe);
    unlink(path.c_str());
    return out;
}

// One is taken off for the descriptor that opendir itself holds during the count.
int open_descriptor_count() { return count_entries("/proc/self/fd") - 1; }
int thread_count() {
    // The library's listener thread parks between calls once the first
    // listening call has made it; one of it is not counted.
    int listeners = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/self/task", error))
        if (read_text(task.path() / "comm") == "lyr-reasons\n") ++listeners;
    // At most one listener is excused, so a second one still shows up as an extra thread.
    return count_entries("/proc/self/task") - std::min(listeners, 1);
}

}  // namespace lyr_test
