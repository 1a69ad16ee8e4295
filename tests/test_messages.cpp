// The library's messages: the three execution-failure messages as a report
// receives them and as the default report prints them, the registered ids,
// the start-up objects and what an internal error carries.
#include "host/ozk_mem.h"
#include "host/ozk_msg.h"
#include "lyr_python_mgr.h"
#include "programmer_tree.h"
#include "reporting/messages.h"

#include <gtest/gtest-spi.h>

#include <functional>
#include <memory>
#include <stdexcept>

using namespace lyr_test;
using namespace lyr_python;

namespace {

// A flat copy of one post's four fields. Tests compare these copies after the post is over, so
// nothing here depends on how long the message object lives.
struct RECEIVED {
    std::string type;
    unsigned int id;
    std::string text;
    std::string name;
    // All four fields have to match. Comparing two vectors of these therefore checks the number of
    // posts, their order and each field at once.
    bool operator==(const RECEIVED& o) const {
        return type == o.type && id == o.id && text == o.text && name == o.name;
    }
};

// Lets a failed comparison print readable fields. It has to sit in the same namespace as RECEIVED,
// because that is where the lookup from inside gtest finds it.
std::ostream& operator<<(std::ostream& out, const RECEIVED& r) {
    return out << r.type << " (" << r.id << ") [" << r.text << "] /" << r.name;
}

std::vector<RECEIVED> received(const MSG_RECORDING_REPORT& report) {
    std::vector<RECEIVED> out;
    for (const MSG_RECORD& record : report.records())
        out.push_back({record.type, record.id, record.text, record.name});
    return out;
}

using BUILD = std::function<MSG_E*()>;

// One row of the table that three tests share. It holds a factory and not a message, because each
// test needs a fresh object: one keeps it in a unique_ptr, the others hand it to post_message.
struct MESSAGE_CASE {
    const char* label;
    BUILD build;
    unsigned int id;
    std::string text;
    std::string name;
};

std::vector<MESSAGE_CASE> message_cases() {
    // The explicit length keeps the zero byte and what follows: 4 letters, the zero and 7 letters
    // make 12. Built from the literal alone, the string would stop at "sign" and the case would
    // test nothing. The lambda below captures it by value because it runs after this function has
    // returned.
    const std::string with_zero("sign\0ignored", 12);
    return {
        {"function", [] { return new_execution_failure_msg("external_sign_function", "ccert_signer"); },
         20351, "Fail to execute function external_sign_function in file ccert_signer",
         "ELYR_PYTHON_PYTHON_EXECUTION_FAILURE"},
        {"file", [] { return new_execution_failure_file_msg("/p/python/mirel_sign.py"); }, 20354,
         "Fail to execute file /p/python/mirel_sign.py", "ELYR_PYTHON_PYTHON_EXECUTION_FAILURE_FILE"},
        {"reason", [] { return new_execution_failure_reason_msg("key file is missing"); }, 20353,
         "key file is missing", "ELYR_PYTHON_PYTHON_EXECUTION_FAILURE_REASON"},
        // Arguments are never read as templates.
        {"placeholders in a function name",
         [] { return new_execution_failure_msg("%2!s!", "%1!s!"); }, 20351,
         "Fail to execute function %2!s! in file %1!s!", "ELYR_PYTHON_PYTHON_EXECUTION_FAILURE"},
        {"printf and fmt fields", [] { return new_execution_failure_reason_msg("%s %d {} {0} %%"); },
         20353, "%s %d {} {0} %%", "ELYR_PYTHON_PYTHON_EXECUTION_FAILURE_REASON"},
        {"slash in a reason", [] { return new_execution_failure_reason_msg("a/b/NAME"); }, 20353,
         "a/b/NAME", "ELYR_PYTHON_PYTHON_EXECUTION_FAILURE_REASON"},
        {"file placeholder", [] { return new_execution_failure_file_msg("%1!s!"); }, 20354,
         "Fail to execute file %1!s!", "ELYR_PYTHON_PYTHON_EXECUTION_FAILURE_FILE"},
        // An argument ends at its first zero byte.
        {"zero in a function name",
         [with_zero] { return new_execution_failure_msg(with_zero, std::string("m\0x", 3)); }, 20351,
         "Fail to execute function sign in file m", "ELYR_PYTHON_PYTHON_EXECUTION_FAILURE"},
        {"zero in a reason",
         [] { return new_execution_failure_reason_msg(std::string("cut\0here", 8)); }, 20353, "cut",
         "ELYR_PYTHON_PYTHON_EXECUTION_FAILURE_REASON"},
        {"empty reason", [] { return new_execution_failure_reason_msg(""); }, 20353, "",
         "ELYR_PYTHON_PYTHON_EXECUTION_FAILURE_REASON"},
    };
}

TEST(Messages, BuildersFillTextIdAndName) {
    for (const MESSAGE_CASE& c : message_cases()) {
        // The factory returns a raw pointer; taking it over at once frees the message even when
        // the assertion below leaves the test early.
        std::unique_ptr<MSG_E> message(c.build());
        // Fatal on purpose, since the following lines dereference the pointer.
        ASSERT_TRUE(message) << c.label;
        EXPECT_STREQ(message->get_type_string(), "Error") << c.label;
        EXPECT_TRUE(message->has_id()) << c.label;
        EXPECT_EQ(message->get_id(), c.id) << c.label;
        EXPECT_EQ(message->get_msg_text(), c.text) << c.label;
        EXPECT_EQ(message->get_msg_name(), c.name) << c.label;
    }
}

TEST(Messages, DefaultReportPrintsOneLinePerPost) {
    std::string expected;
    // Must be in place before the first post. The loop then builds the expected text in step with
    // the posts, and a single comparison at the end also catches extra lines and wrong order.
    StderrCapture err;
    for (const MESSAGE_CASE& c : message_cases()) {
        post_message(c.build());
        // For the "reason" case this gives "Error (20353): key file is missing". The empty reason
        // still gives a line, which ends in the space after the colon.
        expected += "Error (" + std::to_string(c.id) + "): " + c.text + "\n";
    }
    EXPECT_EQ(err.text(), expected);
}

TEST(Messages, AnInstalledReportReceivesThemInsteadOfStandardError) {
    StderrCapture err;
    std::vector<RECEIVED> expected;
    {
        RecordingReport report;
        for (const MESSAGE_CASE& c : message_cases()) {
            post_message(c.build());
            expected.push_back({"Error", c.id, c.text, c.name});
        }
        EXPECT_EQ(received(report), expected);
    }
    // Uninstalled: the default report prints again.
    post_message(new_execution_failure_file_msg("after"));
    EXPECT_EQ(err.text(), "Error (20354): Fail to execute file after\n");
}

TEST(Messages, AnInstalledReportReceivesWhatACallPosts) {
    ProgrammerTree tree;
    tree.common_function("def get_username(s):\n    raise ValueError(s)\n");
    StderrCapture err;
    RecordingReport report;
    EXPECT_EQ(LYR_PYTHON_MGR::get_username("x"), "");
    const std::vector<RECEIVED> expected = {
        {"Error", 20351, "Fail to execute function get_username in file lyr_python_common_function",
         "ELYR_PYTHON_PYTHON_EXECUTION_FAILURE"}};
    EXPECT_EQ(received(report), expected);
    EXPECT_EQ(err.text(), "");
}

TEST(StartUp, TheSevenIdsAreRegisteredAndTheModuleIsInitialized) {
    for (unsigned int id : {20246u, 20259u, 20351u, 20354u, 20353u, 22645u, 22641u})
        EXPECT_TRUE(msg_id_is_registered(id)) << id;
    // Numbers next to registered ones: 20352 lies between 20351 and 20353, and 22642 follows
    // 22641. A lookup that accepted a whole range would fail here.
    for (unsigned int id : {0u, 20352u, 20355u, 22642u, 22646u})
        EXPECT_FALSE(msg_id_is_registered(id)) << id;
    EXPECT_TRUE(mem_module_is_initialized("LYR_PYTHON"));
    // The registered name plus a suffix, so a lookup that compared only the beginning would be
    // caught.
    EXPECT_FALSE(mem_module_is_initialized("LYR_PYTHON_OTHER"));
}

// A text of the caller's inside an internal error is pasted in as it is,
// never read as a format of its own.
TEST(InternalErrors, ACallersTextIsNeverReadAsAFormat) {
    ProgrammerTree tree;
    // Plain text is appended to the common directory, giving COMMONnwfmt/data.py with no
    // separator. The script has to exist, because a missing one is reported before the function
    // name is looked at.
    tree.script(tree.common().string() + "nwfmt/data.py",
                "def get_bram_chunks(*a):\n    return []\n");
    std::uint32_t size = 0;
    const unsigned char byte = 0;
    unsigned char block[8] = {};
    // Each call puts format-like text in a different place: a function name, a full script path,
    // and a file name that the library prefixes with its directory. The lambdas capture by
    // reference, so they may only run inside this test.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] {
             LYR_PYTHON_MGR().get_nwfmt_data("data.py", "%s %d {} {0} %%", "", {}, {}, "", {}, {},
                                             size);
         },
         "Function %s %d {} {0} %% is not supported"},
        {[&] { LYR_PYTHON_MGR::modify_bitstream(&byte, 1, size, "%s%d{}.py", "f", {}); },
         "Python script %s%d{}.py doest not exist"},
        {[&] { LYR_PYTHON_MGR::verify_compact_cert_keychain("%n%1!s!.py", block, 8); },
         "Python script " + tree.common().string() + "/python/%n%1!s!.py doest not exist"},
    };
    for (const auto& [call, text] : cases) EXPECT_INTERNAL_ERROR(call(), text);
}

TEST(InternalErrors, CarryTheModuleSourceAndLine) {
    ProgrammerTree tree;
    std::uint32_t size = 0;
    // Caught by hand because the module, source and line are read from the exception object
    // itself. Without the ADD_FAILURE, a call that threw nothing would pass unnoticed.
    try {
        LYR_PYTHON_MGR::get_vek_root_key("", size, "k");
        ADD_FAILURE() << "no internal error";
    } catch (const MSG_INTERNAL_ERROR_EXCEPTION& error) {
        EXPECT_STREQ(error.what(), "No VEK file is specified");
        EXPECT_EQ(error.module(), "LYR_PYTHON");
        EXPECT_EQ(error.file(), "lyr/lyr_python/lyr_python_mgr");
        // Only a positive number is required, so moving code in the library does not break the
        // test.
        EXPECT_GT(error.line(), 0);
    }
}

// The tests' internal-error assertion takes only the library's exception, and
// only with its exact text: a std::exception of another type with the same
// text fails it.
TEST(InternalErrors, TheAssertionTakesOnlyTheLibrarysExceptionAndItsExactText) {
    const char* const text = "No VEK file is specified";
    const struct {
        const char* label;
        std::function<void()> statement;
        const char* failure;  // part of the one failure reported; null: none
    } cases[] = {
        {"internal error", [&] { throw MSG_INTERNAL_ERROR_EXCEPTION(text, "LYR_PYTHON", "f", 1); },
         nullptr},
        {"another text",
         [&] { throw MSG_INTERNAL_ERROR_EXCEPTION("No VEK file", "LYR_PYTHON", "f", 1); },
         "No VEK file"},
        {"runtime_error", [&] { throw std::runtime_error(text); }, "not an internal error"},
        {"logic_error", [&] { throw std::logic_error(text); }, "not an internal error"},
        {"not a std::exception", [] { throw 5; }, "not an internal error"},
        {"nothing thrown", [] {}, "no internal error from"},
    };
    for (const auto& c : cases) {
        ::testing::TestPartResultArray failures;
        {
            ::testing::ScopedFakeTestPartResultReporter intercept(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &failures);
            // A failure of this assertion lands in `failures` and not in the running test. The
            // reporter's scope closes right after it, so the checks that follow count for real
            // again.
            EXPECT_INTERNAL_ERROR(c.statement(), text);
        }
        if (!c.failure) {
            EXPECT_EQ(failures.size(), 0) << c.label;
            continue;
        }
        // Has to be fatal: the next statement reads result 0, which must exist.
        ASSERT_EQ(failures.size(), 1) << c.label;
        EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find(c.failure),
                  std::string::npos)
            << c.label << ": " << failures.GetTestPartResult(0).message();
    }
}

}  // namespace
