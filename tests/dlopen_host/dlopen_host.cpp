// A host that loads the library the way plug-in hosts do: dlopen() with
// RTLD_LOCAL, the member found by its mangled name. It runs the script given
// twice, unloading and loading the library in between, and prints one line
// per round.
//
// Usage: lyr_python_dlopen_host LIBRARY SCRIPT [ARGUMENT...]
#include <dlfcn.h>

#include <cstdio>
#include <vector>

namespace {

// LYR_PYTHON_MGR::run_python_file(int, char const**)
const char* const RUN_PYTHON_FILE = "_ZN14LYR_PYTHON_MGR15run_python_fileEiPPKc";
using RUN = bool (*)(int, char const**);

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s LIBRARY SCRIPT [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    std::vector<const char*> arguments(argv + 2, argv + argc);
    for (int round = 1; round <= 2; ++round) {
        void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            std::fprintf(stderr, "dlopen: %s\n", dlerror());
            return 3;
        }
        auto run = reinterpret_cast<RUN>(dlsym(library, RUN_PYTHON_FILE));
        if (!run) {
            std::fprintf(stderr, "dlsym: %s\n", dlerror());
            return 3;
        }
        const bool ok = run(static_cast<int>(arguments.size()), arguments.data());
        std::printf("round %d: %s\n", round, ok ? "true" : "false");
        std::fflush(stdout);
        if (!ok) return 1;
        if (dlclose(library) != 0) {
            std::fprintf(stderr, "dlclose: %s\n", dlerror());
            return 3;
        }
    }
    return 0;
}
