/*
 * Answers file-existence questions and takes paths apart as UTF-8 strings, going through
 * std::filesystem inside each method. Only become_absolute() changes the stored path; the getters
 * compute from whatever it holds.
 */
#include "ozk_fio.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

bool FIO_FILE_SYSTEM::exists(const std::string& path) {
    if (path.empty()) return false;
    std::error_code error;
    const fs::file_status status = fs::status(fs::u8path(path), error);
    // status() follows symbolic links, so a dangling link counts as missing.
    return !error && fs::exists(status) && !fs::is_directory(status);
}

bool FIO_FILE_SYSTEM::exists(const char* path) { return path && exists(std::string(path)); }

FIO_PATH::FIO_PATH(const std::string& path) : path_(path) {}

void FIO_PATH::become_absolute(const std::string& base) {
    fs::path path = fs::u8path(path_);
    if (path.is_relative()) {
        std::error_code error;
        fs::path root = base.empty() ? fs::current_path(error) : fs::u8path(base);
        path = root / path;
    }
    // Folding is purely textual: "/a/b/../c" becomes "/a/c" even if b is a link.
    path_ = path.lexically_normal().u8string();
}

std::string FIO_PATH::fullpath() const { return path_; }

std::string FIO_PATH::full_directory() const {
    return fs::u8path(path_).parent_path().u8string();
}

std::string FIO_PATH::filename() const { return fs::u8path(path_).filename().u8string(); }
