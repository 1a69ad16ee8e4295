/*
 * Maps the short name of a known script to its file in one of two programmer trees.
 * resolve_script_path tries the given text as a file first, then searches a fixed table whose
 * records are checked at compile time, and falls back to the text it was given. It reports nothing
 * when no file is found.
 */
#include "core/script_catalogue.h"

#include "host/lyr_common.h"
#include "host/ozk_fio.h"
#include "host/ozk_mem.h"
#include "reporting/internal_error.h"

#include <string_view>

namespace lyr_python {

namespace {

enum class SCRIPT_HOME { COMMON, UNSHIPPED };

struct CATALOGUE_RECORD {
    const char* default_name;
    /// The file's base name; null when it is the default name.
    const char* base_name;
    /// "py" or "pyc".
    const char* extension;
    SCRIPT_HOME home;

    const char* file_base_name() const { return base_name ? base_name : default_name; }
};

using H = SCRIPT_HOME;

// The first record that matches wins.
constexpr CATALOGUE_RECORD CATALOGUE[] = {
    {"lumo_card_sign", nullptr, "py", H::COMMON},
    {"mirel_sign", nullptr, "py", H::COMMON},
    {"ondra_sign", nullptr, "py", H::COMMON},
    {"mirel_encrypt", nullptr, "py", H::COMMON},
    {"harbo_encrypt", nullptr, "pyc", H::UNSHIPPED},
    {"mirel_writeback_protobuf", nullptr, "py", H::UNSHIPPED},
    {"ondra_firmware_attestation", nullptr, "py", H::COMMON},
    {"ktool", "lyr_internal_tool", "pyc", H::UNSHIPPED},
    {"mirel_asic_database", nullptr, "py", H::UNSHIPPED},
    {"resign_image", "rom_ext_signer", "pyc", H::UNSHIPPED},
    {"ccert_signer", nullptr, "pyc", H::UNSHIPPED},
    {"rim_builder", nullptr, "pyc", H::COMMON},
};

constexpr bool well_formed(const CATALOGUE_RECORD& record) {
    const std::string_view extension = record.extension;
    return record.default_name && record.default_name[0] != '\0' &&
           (record.base_name == nullptr || record.base_name[0] != '\0') &&
           (extension == "py" || extension == "pyc");
}

constexpr bool catalogue_well_formed() {
    for (const CATALOGUE_RECORD& record : CATALOGUE)
        if (!well_formed(record)) return false;
    return true;
}
// The lookup builds file names and compares input with these fields unchecked, so a malformed new
// record stops the build here.
static_assert(catalogue_well_formed(),
              "every record has a default name, a non-empty base name if any, and .py or .pyc");

// Called only once a record has matched, so existing paths and unknown names never ask for a
// directory.
std::string directory_of(SCRIPT_HOME home) {
    return home == SCRIPT_HOME::COMMON ? LYR_COMMON::lyr_get_common_programmer()
                                       : LYR_COMMON::lyr_get_unshipped_programmer(false);
}

}  // namespace

std::string resolve_script_path(std::string original_file) {
    LYR_REQUIRE(original_file.size(), "original_file.size()");
    // An existing file wins over the catalogue, even when its name equals a default name.
    if (FIO_FILE_SYSTEM::exists(original_file)) return original_file;

    std::string candidate;
    for (const CATALOGUE_RECORD& record : CATALOGUE) {
        const std::string base_name = record.file_base_name();
        std::string file_name;
        MEM_DETAIL::stl_raw_sprintf(&file_name, "%s.%s", base_name.c_str(), record.extension);
        // For the ktool record, "ktool", "lyr_internal_tool" and "lyr_internal_tool.pyc" all
        // match, but "ktool.pyc" does not, since the extension is joined to the base name only.
        if (original_file != record.default_name && original_file != base_name &&
            original_file != file_name)
            continue;
        MEM_DETAIL::stl_raw_sprintf(&candidate, "%s/python/%s", directory_of(record.home).c_str(),
                                    file_name.c_str());
        // The search ends at the first match even if that file turns out to be missing; later
        // records are not tried.
        break;
    }
    // An empty candidate means that no record matched.
    if (!candidate.empty() && FIO_FILE_SYSTEM::exists(candidate)) return candidate;
    return original_file;
}

}  // namespace lyr_python
