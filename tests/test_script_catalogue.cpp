// Default script names: the names by which a caller may run a shipped
// script, and the file that then runs. Each installed script says which file
// it is, as the function that modify_bitstream calls and as __main__ of
// run_python_file, so a test sees the file a tool would run.
#include "lyr_python_mgr.h"
#include "programmer_tree.h"

#include <memory>

using namespace lyr_test;

namespace {

struct SHIPPED {
    const char* file;                // below the tree's root
    std::vector<const char*> names;  // every name that runs it
};

const SHIPPED SHIPPED_SCRIPTS[] = {
    {"common/python/lumo_card_sign.py", {"lumo_card_sign", "lumo_card_sign.py"}},
    {"common/python/mirel_sign.py", {"mirel_sign", "mirel_sign.py"}},
    {"common/python/ondra_sign.py", {"ondra_sign", "ondra_sign.py"}},
    {"common/python/mirel_encrypt.py", {"mirel_encrypt", "mirel_encrypt.py"}},
    {"unshipped/python/harbo_encrypt.pyc", {"harbo_encrypt", "harbo_encrypt.pyc"}},
    {"unshipped/python/mirel_writeback_protobuf.py",
     {"mirel_writeback_protobuf", "mirel_writeback_protobuf.py"}},
    {"common/python/ondra_firmware_attestation.py",
     {"ondra_firmware_attestation", "ondra_firmware_attestation.py"}},
    {"unshipped/python/lyr_internal_tool.pyc",
     {"ktool", "lyr_internal_tool", "lyr_internal_tool.pyc"}},
    {"unshipped/python/mirel_asic_database.py", {"mirel_asic_database", "mirel_asic_database.py"}},
    {"unshipped/python/rom_ext_signer.pyc", {"resign_image", "rom_ext_signer", "rom_ext_signer.pyc"}},
    {"unshipped/python/ccert_signer.pyc", {"ccert_signer", "ccert_signer.pyc"}},
    {"common/python/rim_builder.pyc", {"rim_builder", "rim_builder.pyc"}},
};

// A script that answers `identity`: where() returns it, and run as __main__
// it writes it to ran.txt in the current directory.
std::string identifying_script(const std::string& identity) {
    return "IDENTITY = '" + identity + "'\n" +
           "def where(data):\n"
           "    return bytearray(IDENTITY.encode())\n"
           "if __name__ == '__main__':\n"
           "    with open('ran.txt', 'w') as f:\n"
           "        f.write(IDENTITY)\n";
}

std::string not_found(const std::string& name) {
    return "Python script " + name + " doest not exist";
}

class Catalogue : public ::testing::Test {
protected:
    ProgrammerTree tree;

    // Installs a script that identifies itself by its path below the root.
    void install(const fs::path& file) const {
        tree.script(tree.root() / file, identifying_script(file.string()));
    }
    void install_all() const {
        for (const SHIPPED& shipped : SHIPPED_SCRIPTS) install(shipped.file);
    }

    // The identity of the script that modify_bitstream runs for `name`, or
    // the internal error it raises instead.
    static std::string runs(const std::string& name) {
        unsigned char byte = 0;
        std::uint32_t size = 0;
        try {
            std::unique_ptr<unsigned char[]> out(
                LYR_PYTHON_MGR::modify_bitstream(&byte, 1, size, name, "where", {}));
            return out ? std::string(out.get(), out.get() + size) : "<no result>";
        } catch (const MSG_INTERNAL_ERROR_EXCEPTION& error) {
            return error.what();
        }
    }
    // The identity of the script that run_python_file runs for `name`.
    std::string runs_as_main(const char* name) const {
        const fs::path ran = tree.work() / "ran.txt";
        fs::remove(ran);
        const char* argv[] = {name};
        if (!LYR_PYTHON_MGR::run_python_file(1, argv)) return "<failed>";
        return read_text(ran);
    }
};

TEST_F(Catalogue, EveryNameOfAShippedScriptRunsItsFile) {
    install_all();
    for (const SHIPPED& shipped : SHIPPED_SCRIPTS)
        for (const char* name : shipped.names) {
            StderrCapture err;
            EXPECT_EQ(runs(name), shipped.file) << name;
            EXPECT_EQ(runs_as_main(name), shipped.file) << name;
            EXPECT_EQ(err.text(), "") << name;
        }
}

TEST_F(Catalogue, AnythingButAnExactNameIsLeftAsItIs) {
    install_all();
    const char* cases[] = {
        "Mirel_Sign", "MIREL_SIGN", "mirel_sign ", " mirel_sign", "mirel_sign\n",
        "./mirel_sign", "python/mirel_sign", "/mirel_sign", "mirel_sign.PY", "mirel_sign.pyc",
        "mirel_sign.", "mirel_sig", "mirel_signs",
        // The file name carries the script's own extension.
        "ccert_signer.py", "rim_builder.py", "harbo_encrypt.py", "lumo_card_sign.pyc",
        // A default name with the extension is not a file name where they differ.
        "resign_image.pyc", "ktool.pyc", "ktool.py",
        "unknown_tool", "tool.py",
    };
    for (const char* name : cases) EXPECT_EQ(runs(name), not_found(name)) << name;
}

TEST_F(Catalogue, OnlyTheScriptsOwnDirectoryCounts) {
    // Each file lies below the other directory than the one it is run from.
    for (const SHIPPED& shipped : SHIPPED_SCRIPTS) {
        const std::string file = shipped.file;
        const std::string common = "common/", unshipped = "unshipped/";
        install(file.rfind(common, 0) == 0 ? unshipped + file.substr(common.size())
                                           : common + file.substr(unshipped.size()));
    }
    for (const SHIPPED& shipped : SHIPPED_SCRIPTS)
        for (const char* name : shipped.names)
            EXPECT_EQ(runs(name), not_found(name)) << name;
}

TEST_F(Catalogue, AMissingFileLeavesTheNameAsItIs) {
    for (const SHIPPED& shipped : SHIPPED_SCRIPTS)
        for (const char* name : shipped.names) {
            EXPECT_EQ(runs(name), not_found(name)) << name;
            StderrCapture err;
            EXPECT_EQ(runs_as_main(name), "<failed>") << name;
            EXPECT_EQ(err.text(), "Error: " + not_found(name) + "\n");
        }
}

TEST_F(Catalogue, AnExistingFileWins) {
    install_all();
    install("work/ktool.pyc");
    install("work/rom_ext_signer.pyc");
    tree.write("work/mirel_sign", "");
    tree.write("work/sub/ccert_signer", "");
    fs::create_directories(tree.work() / "ondra_sign");  // a directory is not a file
    const std::string mirel_sign = (tree.common() / "python/mirel_sign.py").string();
    const std::pair<std::string, std::string> cases[] = {
        {"ktool.pyc", "work/ktool.pyc"},
        {"rom_ext_signer.pyc", "work/rom_ext_signer.pyc"},
        // Found, then refused for having no extension.
        {"mirel_sign", "Python script mirel_sign must have extension of .py or .pyc"},
        {"sub/ccert_signer", "Python script sub/ccert_signer must have extension of .py or .pyc"},
        {"ondra_sign", "common/python/ondra_sign.py"},
        {mirel_sign, "common/python/mirel_sign.py"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(runs(name), expected) << name;
}

TEST_F(Catalogue, DirectoriesAreReadAtEveryCall) {
    install_all();
    install("other common/python/mirel_sign.py");
    EXPECT_EQ(runs("mirel_sign"), "common/python/mirel_sign.py");
    {
        ScopedEnv moved("LYR_PROGRAMMER_COMMON_DIR", (tree.root() / "other common").c_str());
        EXPECT_EQ(runs("mirel_sign"), "other common/python/mirel_sign.py");
        EXPECT_EQ(runs_as_main("mirel_sign"), "other common/python/mirel_sign.py");
        // Scripts below the unshipped directory are unaffected.
        EXPECT_EQ(runs("ktool"), "unshipped/python/lyr_internal_tool.pyc");
    }
    EXPECT_EQ(runs("mirel_sign"), "common/python/mirel_sign.py");
}

}  // namespace
