// The default script catalogue: which arguments become which script file.
#include "core/script_catalogue.h"
#include "programmer_tree.h"

using namespace lyr_test;
using lyr_python::resolve_script_path;

namespace {

struct RECORD {
    const char* default_name;
    const char* base_name;
    const char* file_name;
    bool unshipped;
};

// Every shipped script, as a caller may name it.
const RECORD CATALOGUE[] = {
    {"lumo_card_sign", "lumo_card_sign", "lumo_card_sign.py", false},
    {"mirel_sign", "mirel_sign", "mirel_sign.py", false},
    {"ondra_sign", "ondra_sign", "ondra_sign.py", false},
    {"mirel_encrypt", "mirel_encrypt", "mirel_encrypt.py", false},
    {"harbo_encrypt", "harbo_encrypt", "harbo_encrypt.pyc", true},
    {"mirel_writeback_protobuf", "mirel_writeback_protobuf", "mirel_writeback_protobuf.py", true},
    {"ondra_firmware_attestation", "ondra_firmware_attestation", "ondra_firmware_attestation.py",
     false},
    {"ktool", "lyr_internal_tool", "lyr_internal_tool.pyc", true},
    {"mirel_asic_database", "mirel_asic_database", "mirel_asic_database.py", true},
    {"resign_image", "rom_ext_signer", "rom_ext_signer.pyc", true},
    {"ccert_signer", "ccert_signer", "ccert_signer.pyc", true},
    {"rim_builder", "rim_builder", "rim_builder.pyc", false},
};

class Catalogue : public ::testing::Test {
protected:
    ProgrammerTree tree;

    std::string location(const RECORD& record) const {
        return (record.unshipped ? tree.unshipped() : tree.common()).string() + "/python/" +
               record.file_name;
    }
    void install_all() const {
        for (const RECORD& record : CATALOGUE) tree.write(location(record), "");
    }
};

TEST_F(Catalogue, DefaultNameBaseNameAndFileNameResolveToTheShippedFile) {
    install_all();
    for (const RECORD& record : CATALOGUE)
        for (const char* name : {record.default_name, record.base_name, record.file_name})
            EXPECT_EQ(resolve_script_path(name), location(record)) << name;
}

TEST_F(Catalogue, AnythingButAnExactNameIsReturnedUnchanged) {
    install_all();
    const char* cases[] = {
        "Mirel_Sign", "MIREL_SIGN", "mirel_sign ", " mirel_sign", "mirel_sign\n",
        "./mirel_sign", "python/mirel_sign", "/mirel_sign", "mirel_sign.PY", "mirel_sign.pyc",
        "mirel_sign.", "mirel_sig", "mirel_signs",
        // The file name carries the record's own extension.
        "ccert_signer.py", "rim_builder.py", "harbo_encrypt.py", "lumo_card_sign.pyc",
        // A default name with the extension is not a file name where they differ.
        "resign_image.pyc", "ktool.pyc", "ktool.py",
        "unknown_tool", "tool.py",
    };
    for (const char* name : cases) EXPECT_EQ(resolve_script_path(name), name) << name;
}

TEST_F(Catalogue, OnlyTheRecordsOwnDirectoryCounts) {
    // Each file lies below the other directory than its record names.
    for (const RECORD& record : CATALOGUE) {
        const fs::path wrong = (record.unshipped ? tree.common() : tree.unshipped()) / "python";
        tree.write(wrong / record.file_name, "");
    }
    for (const RECORD& record : CATALOGUE)
        EXPECT_EQ(resolve_script_path(record.default_name), record.default_name)
            << record.default_name;
}

TEST_F(Catalogue, AMissingCatalogueFileLeavesTheNameUnchanged) {
    for (const RECORD& record : CATALOGUE)
        for (const char* name : {record.default_name, record.base_name, record.file_name})
            EXPECT_EQ(resolve_script_path(name), name) << name;
}

TEST_F(Catalogue, AnExistingFileWins) {
    install_all();
    tree.write("work/mirel_sign", "");
    tree.write("work/ktool.pyc", "");
    tree.write("work/rom_ext_signer.pyc", "");
    tree.write("work/sub/ccert_signer", "");
    fs::create_directories(tree.work() / "ondra_sign");  // a directory is not a file
    const std::pair<std::string, std::string> cases[] = {
        {"mirel_sign", "mirel_sign"},
        {"ktool.pyc", "ktool.pyc"},
        {"rom_ext_signer.pyc", "rom_ext_signer.pyc"},
        {"sub/ccert_signer", "sub/ccert_signer"},
        {"ondra_sign", tree.common().string() + "/python/ondra_sign.py"},
        {location(CATALOGUE[1]), location(CATALOGUE[1])},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(resolve_script_path(name), expected) << name;
}

TEST_F(Catalogue, DirectoriesAreReadAtEveryCall) {
    install_all();
    const fs::path other = tree.root() / "other common";
    tree.write(other / "python/mirel_sign.py", "");
    EXPECT_EQ(resolve_script_path("mirel_sign"), location(CATALOGUE[1]));
    {
        ScopedEnv moved("LYR_PROGRAMMER_COMMON_DIR", other.c_str());
        EXPECT_EQ(resolve_script_path("mirel_sign"), other.string() + "/python/mirel_sign.py");
        // Unshipped records are unaffected.
        EXPECT_EQ(resolve_script_path("ktool"), location(CATALOGUE[7]));
    }
    EXPECT_EQ(resolve_script_path("mirel_sign"), location(CATALOGUE[1]));
}

TEST_F(Catalogue, AnEmptyNameIsAnInternalError) {
    EXPECT_INTERNAL_ERROR(resolve_script_path(""), "original_file.size()");
}

}  // namespace
