#include "core/script_catalogue.h"

#include "core/internal_error.h"
#include "host/lyr_common.h"
#include "host/ozk_fio.h"
#include "host/ozk_mem.h"

#include <vector>

namespace lyr_python {

namespace {

// Default name, file base name (empty: the default name), extension,
// "1" when the script lies below the unshipped directory. The first record
// that matches wins.
std::vector<std::vector<std::string>> default_script_catalogue() {
    return {
        {"lumo_card_sign", "", "py", "0"},
        {"mirel_sign", "", "py", "0"},
        {"ondra_sign", "", "py", "0"},
        {"mirel_encrypt", "", "py", "0"},
        {"harbo_encrypt", "", "pyc", "1"},
        {"mirel_writeback_protobuf", "", "py", "1"},
        {"ondra_firmware_attestation", "", "py", "0"},
        {"ktool", "lyr_internal_tool", "pyc", "1"},
        {"mirel_asic_database", "", "py", "1"},
        {"resign_image", "rom_ext_signer", "pyc", "1"},
        {"ccert_signer", "", "pyc", "1"},
        {"rim_builder", "", "pyc", "0"},
    };
}

void check_record(const std::vector<std::string>& db) {
    LYR_REQUIRE(db.size() == 4, "db.size() == 4");
    LYR_REQUIRE(db.at(0).size(), "db.at(0).size()");
    LYR_REQUIRE(db.at(2) == "py" || db.at(2) == "pyc", "db.at(2) == \"py\" || db.at(2) == \"pyc\"");
    LYR_REQUIRE(db.at(3) == "0" || db.at(3) == "1", "db.at(3) == \"0\" || db.at(3) == \"1\"");
}

}  // namespace

std::string resolve_script_path(std::string original_file) {
    LYR_REQUIRE(original_file.size(), "original_file.size()");
    if (FIO_FILE_SYSTEM::exists(original_file)) return original_file;

    std::string candidate;
    for (const std::vector<std::string>& db : default_script_catalogue()) {
        check_record(db);
        const std::string& base_name = db.at(1).empty() ? db.at(0) : db.at(1);
        std::string file_name;
        MEM_DETAIL::stl_raw_sprintf(&file_name, "%s.%s", base_name.c_str(), db.at(2).c_str());
        if (original_file != db.at(0) && original_file != base_name && original_file != file_name)
            continue;
        const std::string directory = db.at(3) == "0"
                                          ? LYR_COMMON::lyr_get_common_programmer()
                                          : LYR_COMMON::lyr_get_unshipped_programmer(false);
        MEM_DETAIL::stl_raw_sprintf(&candidate, "%s/python/%s", directory.c_str(),
                                    file_name.c_str());
        break;
    }
    if (!candidate.empty() && FIO_FILE_SYSTEM::exists(candidate)) return candidate;
    return original_file;
}

}  // namespace lyr_python
