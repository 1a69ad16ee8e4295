// What /proc tells of this process, for the tests and the soak program
// alike, which count descriptors and threads before and after many calls.
#ifndef LYR_PYTHON_TESTS_PROC_ENTRIES_H
#define LYR_PYTHON_TESTS_PROC_ENTRIES_H

#include <dirent.h>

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

}  // namespace lyr_test

#endif
