// Paths and file existence of the host.
#ifndef LYR_PYTHON_HOST_OZK_FIO_H
#define LYR_PYTHON_HOST_OZK_FIO_H

#include "host_api.h"

#include <string>

struct LYR_HOST_API FIO_FILE_SYSTEM {
    /// True when an entry of that name exists and is not a directory.
    static bool exists(const std::string& path);
    static bool exists(const char* path);
};

class LYR_HOST_API FIO_PATH {
public:
    explicit FIO_PATH(const std::string& path);
    /// A relative path becomes relative to `base`, or to the current
    /// directory when `base` is empty; "." and ".." parts are folded.
    void become_absolute(const std::string& base);
    std::string fullpath() const;
    /// The directory that holds the file, without a trailing separator.
    std::string full_directory() const;
    /// The file name with its extension and without directory.
    std::string filename() const;

private:
    std::string path_;
};

#endif
