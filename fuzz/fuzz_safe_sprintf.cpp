// The safe formatting of internal-error texts, with whatever text a host
// hands in as a name: verify_compact_cert_keychain(NAME, ...) formats
// "Python script %s doest not exist" with COMMON/python/NAME. Format syntax
// in the name ("%s", "%1!s!", "{}", "{0:>9999}") is the argument of the
// format, never the format, so for every input the call must end in an
// internal error (MSG_INTERNAL_ERROR_EXCEPTION) whose what() is exactly:
//  - "!script.empty()" for an empty name;
//  - "Python script name cannot hold a zero byte" for a name with one;
//  - otherwise "Python script PATH doest not exist", PATH the name's path
//    filled in byte for byte.
// Names that happen to reach an existing file are skipped.
#include "fuzz_support.h"
#include "host/ozk_msg.h"
#include "lyr_python_mgr.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

using lyr_fuzz::broken;

std::string expected_text(const std::string& name, const std::string& path) {
    if (name.empty()) return "!script.empty()";
    if (name.find('\0') != std::string::npos) return "Python script name cannot hold a zero byte";
    return "Python script " + path + " doest not exist";
}

bool names_a_file(const std::string& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    return !error && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static lyr_fuzz::SCRATCH_TREE tree;
    const std::string name(reinterpret_cast<const char*>(data), size);
    const std::string path = tree.common() + "/python/" + name;
    if (name.find('\0') == std::string::npos && names_a_file(path)) return 0;

    unsigned char content[8] = {};
    try {
        LYR_PYTHON_MGR::verify_compact_cert_keychain(name, content, 8);
    } catch (const MSG_INTERNAL_ERROR_EXCEPTION& error) {
        if (error.what() != expected_text(name, path)) {
            std::fprintf(stderr, "what(): %s\n", error.what());
            broken("the internal error is not the text with the name filled in");
        }
        return 0;
    } catch (...) {
        broken("another exception than an internal error");
    }
    broken("no internal error");
}
