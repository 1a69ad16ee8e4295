#include "ozk_msg.h"

#include "lyr_common.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <set>

namespace {

class STDERR_REPORT final : public MSG_REPORT {
public:
    bool report(const MSG_POST& message) override {
        std::string line = message.get_type_string();
        if (message.has_id()) line += " (" + std::to_string(message.get_id()) + ")";
        line += ": " + message.get_msg_text() + "\n";
        lyr_write_stderr_line(line);
        return true;
    }
};

STDERR_REPORT& default_report() {
    static STDERR_REPORT report;
    return report;
}

std::atomic<MSG_REPORT*> host_report{nullptr};

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
std::multiset<unsigned int>& registry() {
    static std::multiset<unsigned int> ids;
    return ids;
}

// Reads "%N!s!" at `pos`; gives N (from 1) and the length, or 0.
size_t placeholder_at(const std::string& text, size_t pos, size_t& index) {
    size_t i = pos + 1;
    size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    // compare() stops at the end of the text, so a cut-off tail such as "%1!" simply fails to
    // match. For "%12!s!" at position 0, i is 3 here, index becomes 12 and the length returned is
    // 6.
    if (i == start || text.compare(i, 3, "!s!") != 0) return 0;
    index = std::stoul(text.substr(start, i - start));
    return i + 3 - pos;
}

}  // namespace

MSG_REPORT::~MSG_REPORT() = default;

MSG_REPORT* msg_get_active_report() {
    MSG_REPORT* report = host_report.load();
    return report ? report : &default_report();
}

MSG_REPORT* msg_set_active_report(MSG_REPORT* report) {
    MSG_REPORT* previous = host_report.exchange(report);
    // Gives the default report rather than null, so the result can be handed back later to
    // reinstate what was active.
    return previous ? previous : &default_report();
}

bool MSG_RECORDING_REPORT::report(const MSG_POST& message) {
    MSG_RECORD record{message.get_type_string(), message.has_id(),    message.get_id(),
                      message.get_msg_name(),    message.get_msg_text(), message.get_msg_args(),
                      std::this_thread::get_id()};
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(std::move(record));
    return true;
}

std::vector<MSG_RECORD> MSG_RECORDING_REPORT::records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

void MSG_RECORDING_REPORT::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
}

MSG_BASE::~MSG_BASE() = default;

void MSG_BASE::fill_args(const char* message_template, std::initializer_list<const char*> args) {
    template_ = message_template ? message_template : "";
    args_.clear();
    // A null argument becomes an empty one instead of being skipped, which keeps the numbering:
    // %2!s! still means the second argument.
    for (const char* arg : args) args_.emplace_back(arg ? arg : "");
}

void MSG_BASE::fill_args(const char* message_template, const std::vector<std::string>& args) {
    template_ = message_template ? message_template : "";
    args_ = args;
    for (std::string& arg : args_) arg.resize(std::strlen(arg.c_str()));
}

void MSG_BASE::set_id(unsigned int id) {
    id_ = id;
    // Kept apart from the value, so an id explicitly set to 0 still counts as present and is
    // printed.
    has_id_ = true;
}
unsigned int MSG_BASE::get_id() const { return id_; }
bool MSG_BASE::has_id() const { return has_id_; }

std::string MSG_BASE::get_msg_name() const {
    size_t slash = template_.rfind('/');
    return slash == std::string::npos ? std::string() : template_.substr(slash + 1);
}

// One pass over the template: an argument's own text is copied, never scanned.
std::string MSG_BASE::get_msg_text() const {
    size_t slash = template_.rfind('/');
    // Without a slash, npos makes substr() take the whole template.
    const std::string text = template_.substr(0, slash);
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        size_t index = 0;
        size_t length = text[pos] == '%' ? placeholder_at(text, pos, index) : 0;
        // A number without an argument, such as %0!s! or %3!s! with two arguments, is copied out
        // as written, one character at a time.
        if (length != 0 && index >= 1 && index <= args_.size()) {
            out += args_[index - 1];
            pos += length;
        } else {
            out += text[pos++];
        }
    }
    return out;
}

bool MSG_POST::post() { return post(get_active_report()); }
// An explicit null report gives false here; the fallback to the active report belongs to post()
// without arguments.
bool MSG_POST::post(MSG_REPORT* report) { return report ? report->report(*this) : false; }
MSG_REPORT* MSG_POST::get_active_report() const {
    return report_ ? report_ : msg_get_active_report();
}

// Copies the ids, so the destructor does not depend on the caller's array; a count of zero or less
// registers nothing.
MSG_ID_REGISTRAR::MSG_ID_REGISTRAR(const unsigned int* ids, const MSG_POST_TYPE*, int count)
    : ids_(ids, ids + (count > 0 ? count : 0)) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    registry().insert(ids_.begin(), ids_.end());
}

MSG_ID_REGISTRAR::~MSG_ID_REGISTRAR() {
    std::lock_guard<std::mutex> lock(registry_mutex());
    for (unsigned int id : ids_) {
        auto it = registry().find(id);
        // Removes one copy per id, so an id that two registrars share stays known until both are
        // gone.
        if (it != registry().end()) registry().erase(it);
    }
}

bool msg_id_is_registered(unsigned int id) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    return registry().count(id) != 0;
}

MSG_INTERNAL_ERROR_EXCEPTION::MSG_INTERNAL_ERROR_EXCEPTION(const std::string& text,
                                                           std::string module, std::string file,
                                                           int line)
    : std::runtime_error(text), module_(std::move(module)), file_(std::move(file)), line_(line) {}

void MSG_INTERNAL_ERROR::report(const char* text, const char* module, const char* file, int line) {
    throw MSG_INTERNAL_ERROR_EXCEPTION(text ? text : "", module ? module : "", file ? file : "",
                                       line);
}
