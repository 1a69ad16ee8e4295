// A small native host: calls a few LYR_PYTHON_MGR operations on a programmer
// tree (LYR_PROGRAMMER_COMMON_DIR, e.g. the build tree's examples/demo/common,
// or the default one below the install prefix) and prints what comes back.
#include <lyr/lyr_python/host/lyr_common.h>
#include <lyr/lyr_python/host/ozk_msg.h>
#include <lyr/lyr_python/lyr_python_mgr.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

// The host's own message report: every message the library posts arrives
// here instead of going to standard error.
class HOST_REPORT : public MSG_REPORT {
public:
    bool report(const MSG_POST& message) override {
        std::cout << "host report: " << message.get_id() << " " << message.get_msg_text()
                  << std::endl;
        return true;
    }
};

}  // namespace

int main() {
    std::cout << "query_opn_enum(7) = \"" << LYR_PYTHON_MGR::query_opn_enum(7) << "\""
              << std::endl;
    std::cout << "query_opn_name(\"DEMO-A10-F27\") = "
              << LYR_PYTHON_MGR::query_opn_name("DEMO-A10-F27") << std::endl;
    std::cout << "get_username(\"demo\") = \"" << LYR_PYTHON_MGR::get_username("demo") << "\""
              << std::endl;

    char const* statement[] = {"-c", "print('hello from the embedded Python', flush=True)"};
    const bool ran = LYR_PYTHON_MGR::run_python_file(2, statement);
    std::cout << "run_python_file(-c ...) = " << std::boolalpha << ran << std::endl;

    // A failing script's messages, through the host's report.
    HOST_REPORT host_report;
    MSG_REPORT* previous = msg_set_active_report(&host_report);
    // The directory the library uses: the variable when set, else the default.
    const std::string failing =
        (std::filesystem::path(LYR_COMMON::lyr_get_common_programmer()) / "python" /
         "demo_failing_check.py")
            .string();
    char const* script[] = {failing.c_str(), "top.rbf"};
    const bool failed_ran = LYR_PYTHON_MGR::run_python_file(2, script);
    msg_set_active_report(previous);
    std::cout << "run_python_file(demo_failing_check.py) = " << failed_ran << std::endl;

    // Internal errors are exceptions; the next call works as usual.
    try {
        std::uint32_t size = 0;
        delete[] LYR_PYTHON_MGR::get_vek_root_key("", size, "");
        std::cout << "get_vek_root_key(\"\") returned" << std::endl;
    } catch (const std::exception& error) {
        std::cout << "get_vek_root_key(\"\") threw: " << error.what() << std::endl;
    }
    std::cout << "query_opn_enum(1) = \"" << LYR_PYTHON_MGR::query_opn_enum(1) << "\""
              << std::endl;
    return 0;
}
