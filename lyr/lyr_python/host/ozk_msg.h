// Messages and internal errors of the host.
//
// A message is built from a template "TEXT/NAME" whose TEXT holds the
// placeholders %1!s!, %2!s! ... for its text arguments. Posting hands it to
// the active message report; the default report writes
//     Error (ID): TEXT-with-arguments
// on standard error. A host installs its own report with
// msg_set_active_report().
//
// MSG_INTERNAL_ERROR::report never returns: it throws
// MSG_INTERNAL_ERROR_EXCEPTION, whose what() is exactly the reported text.
#ifndef LYR_PYTHON_HOST_OZK_MSG_H
#define LYR_PYTHON_HOST_OZK_MSG_H

#include "host_api.h"

#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

enum MSG_POST_TYPE : int { MSG_POST_TYPE_DEFAULT = 0 };

class MSG_POST;

/// Receives every posted message. Implementations must be callable from any
/// thread that calls the library.
///
/// report() runs on the thread of the library call that posts, during that
/// call. It must not call LYR_PYTHON_MGR (a nested call can throw
/// "py_initialize called twice in one call") and should not throw: an
/// exception leaves the posting call. Lines the library prints as
/// "Error: TEXT" do not come here.
class LYR_HOST_API MSG_REPORT {
public:
    virtual ~MSG_REPORT();
    /// Handles one message; get_id() and get_msg_text() give the id (20351,
    /// 20354, 20353) and the finished text.
    virtual bool report(const MSG_POST& message) = 0;
};

/// The report that posted messages go to: the host's own if it installed one,
/// else the default report on standard error.
LYR_HOST_API MSG_REPORT* msg_get_active_report();

/// Installs `report` as the active report (nullptr restores the default) and
/// returns the report that was active before. The report is not owned.
LYR_HOST_API MSG_REPORT* msg_set_active_report(MSG_REPORT* report);

/// One posted message as MSG_RECORDING_REPORT keeps it.
struct MSG_RECORD {
    std::string type;  ///< get_type_string(): "Error"
    bool has_id = false;
    unsigned int id = 0;
    std::string name;  ///< get_msg_name(): "ELYR_PYTHON_PYTHON_EXECUTION_FAILURE"
    std::string text;  ///< get_msg_text(): the text with its arguments filled in
    std::vector<std::string> args;
    std::thread::id thread;  ///< the thread that posted it
};

/// A report that keeps every posted message, oldest first, instead of
/// writing it: for a host that shows messages its own way, or collects them
/// to hand on. Any thread may post to it while another reads it.
class LYR_HOST_API MSG_RECORDING_REPORT : public MSG_REPORT {
public:
    bool report(const MSG_POST& message) override;
    /// What was posted so far.
    std::vector<MSG_RECORD> records() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<MSG_RECORD> records_;
};

/// Makes `report` the active report while it lives (nullptr: the default
/// report), then puts back the one that was active before.
class MSG_ACTIVE_REPORT_SCOPE {
public:
    explicit MSG_ACTIVE_REPORT_SCOPE(MSG_REPORT* report)
        : previous_(msg_set_active_report(report)) {}
    ~MSG_ACTIVE_REPORT_SCOPE() { msg_set_active_report(previous_); }
    MSG_ACTIVE_REPORT_SCOPE(const MSG_ACTIVE_REPORT_SCOPE&) = delete;
    MSG_ACTIVE_REPORT_SCOPE& operator=(const MSG_ACTIVE_REPORT_SCOPE&) = delete;

private:
    MSG_REPORT* previous_;
};

class LYR_HOST_API MSG_BASE {
public:
    virtual ~MSG_BASE();

    /// Keeps the template and its arguments; an argument ends at its first
    /// zero byte and is never read as a template.
    void fill_args(const char* message_template, std::initializer_list<const char*> args);
    void fill_args(const char* message_template, const std::vector<std::string>& args);
    template <class... TEXTS>
    void fill_args(const char* message_template, TEXTS... args) {
        fill_args(message_template, std::initializer_list<const char*>{args...});
    }

    virtual void set_id(unsigned int id);
    virtual unsigned int get_id() const;
    virtual bool has_id() const;

    /// The template's text before its "/NAME", placeholders replaced, e.g.
    /// "Fail to execute function external_sign_function in file ccert_signer".
    std::string get_msg_text() const;
    /// The NAME after the template's last "/", or empty.
    std::string get_msg_name() const;
    const std::vector<std::string>& get_msg_args() const { return args_; }
    /// The template as given to fill_args(), "TEXT/NAME".
    const std::string& get_msg_template() const { return template_; }
    virtual const char* get_type_string() const = 0;

private:
    std::string template_;
    std::vector<std::string> args_;
    unsigned int id_ = 0;
    bool has_id_ = false;
};

class LYR_HOST_API MSG_POST : public MSG_BASE {
public:
    explicit MSG_POST(MSG_REPORT* report) : report_(report) {}
    /// Hands the message to its own report, or to the active one.
    virtual bool post();
    virtual bool post(MSG_REPORT* report);
    MSG_REPORT* get_active_report() const;

private:
    MSG_REPORT* report_;
};

class LYR_HOST_API MSG_E : public MSG_POST {
public:
    explicit MSG_E(MSG_REPORT* report) : MSG_POST(report) {}
    const char* get_type_string() const override { return "Error"; }
};

/// Makes a library's message ids known from load to unload.
class LYR_HOST_API MSG_ID_REGISTRAR {
public:
    MSG_ID_REGISTRAR(const unsigned int* ids, const MSG_POST_TYPE* types, int count);
    ~MSG_ID_REGISTRAR();
    MSG_ID_REGISTRAR(const MSG_ID_REGISTRAR&) = delete;
    MSG_ID_REGISTRAR& operator=(const MSG_ID_REGISTRAR&) = delete;

private:
    std::vector<unsigned int> ids_;
};

LYR_HOST_API bool msg_id_is_registered(unsigned int id);

/// What LYR_PYTHON_MGR members throw for an internal error. what() is exactly
/// the internal-error text (e.g. "No VEK file is specified"); module(), file()
/// and line() name where it was raised ("LYR_PYTHON",
/// "lyr/lyr_python/lyr_python_mgr" for the library's own checks).
class LYR_HOST_API MSG_INTERNAL_ERROR_EXCEPTION : public std::runtime_error {
public:
    MSG_INTERNAL_ERROR_EXCEPTION(const std::string& text, std::string module, std::string file,
                                 int line);
    const std::string& module() const { return module_; }
    const std::string& file() const { return file_; }
    int line() const { return line_; }

private:
    std::string module_;
    std::string file_;
    int line_;
};

/// Raises an internal error: throws MSG_INTERNAL_ERROR_EXCEPTION, never
/// returns.
struct LYR_HOST_API MSG_INTERNAL_ERROR {
    [[noreturn]] static void report(const char* text, const char* module, const char* file,
                                    int line);
};

#endif
