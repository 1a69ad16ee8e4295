// What the fuzz harnesses share: the stop for a broken invariant and a
// scratch programmer tree. The harnesses
// reach the library only through its public header and the host layer's
// installed headers, as a native tool does.
#ifndef LYR_PYTHON_FUZZ_FUZZ_SUPPORT_H
#define LYR_PYTHON_FUZZ_FUZZ_SUPPORT_H

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace lyr_fuzz {

/// Ends the run so that libFuzzer keeps the input that broke `what`.
[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

/// A programmer tree below a new temporary directory, with the library's
/// directory variables pointing at it for the rest of the run. Scripts are
/// written below COMMON/python.
class SCRATCH_TREE {
public:
    SCRATCH_TREE() {
        char pattern[] = "/tmp/lyr_fuzz_XXXXXX";
        if (!::mkdtemp(pattern)) broken("no temporary directory");
        root_ = pattern;
        for (const char* directory : {"common/python", "unshipped/python", "bin"})
            std::filesystem::create_directories(root_ / directory);
        ::setenv("LYR_PROGRAMMER_COMMON_DIR", common().c_str(), 1);
        ::setenv("LYR_PROGRAMMER_UNSHIPPED_DIR", (root_ / "unshipped").c_str(), 1);
        ::setenv("LYR_PROGRAMMER_BIN_DIR", (root_ / "bin").c_str(), 1);
        // The fuzzer sees coverage of this process only, so every input runs
        // the library's code here, in the resident lifetime.
        ::setenv("LYR_PYTHON_INTERPRETER", "resident", 1);
    }
    ~SCRATCH_TREE() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    SCRATCH_TREE(const SCRATCH_TREE&) = delete;
    SCRATCH_TREE& operator=(const SCRATCH_TREE&) = delete;

    std::string common() const { return (root_ / "common").string(); }
    /// Writes COMMON/python/NAME and returns its path.
    std::string script(const std::string& name, const std::string& source) const {
        const std::filesystem::path path = root_ / "common/python" / name;
        std::ofstream(path) << source;
        return path.string();
    }

private:
    std::filesystem::path root_;
};

}  // namespace lyr_fuzz

#endif
