// What /proc tells of processes, for the tests and the soak program alike,
// which count descriptors and threads before and after many calls.
#ifndef LYR_PYTHON_TESTS_PROC_ENTRIES_H
#define LYR_PYTHON_TESTS_PROC_ENTRIES_H

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace lyr_test {

/// The entries of `directory` but "." and ".."; 0 when it cannot be read.
/// Reading /proc/self/fd this way counts the one descriptor the reading holds.
inline int count_entries(const char* directory) {
    int count = 0;
    if (DIR* d = opendir(directory)) {
        while (dirent* entry = readdir(d))
            if (entry->d_name[0] != '.') ++count;
        closedir(d);
    }
    return count;
}

/// A process's state letter of /proc/PID/stat (R, S, T, Z, ...), or 0 when
/// it is gone.
inline char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const std::size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

}  // namespace lyr_test

#endif
