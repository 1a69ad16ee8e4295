#include "isolated/process_state.h"

#include "isolated/process_tree.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace lyr_python::isolated {

namespace {

constexpr int SIGNALS = 64;

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The kernel's own account of the calling thread: the one place that tells
// the umask without changing it, and every ignored signal in one read.
struct STATUS_FIELDS {
    bool read = false;
    mode_t umask = 0;
    std::uint64_t ignored = 0;
    std::uint64_t capabilities[5] = {};
    bool no_new_privs = false;
};

std::uint64_t hex_field(const char* text) { return std::strtoull(text, nullptr, 16); }

STATUS_FIELDS read_status() {
    STATUS_FIELDS fields;
    const std::string text = read_small_file("/proc/thread-self/status");
    if (text.empty()) return fields;
    static const char* const capability_names[5] = {"CapInh:", "CapPrm:", "CapEff:", "CapBnd:",
                                                     "CapAmb:"};
    bool has_umask = false;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const char* line = text.c_str() + at;
        const auto starts = [&](const char* name) { return std::strncmp(line, name, std::strlen(name)) == 0; };
        const char* value = std::strchr(line, ':');
        if (value && static_cast<std::size_t>(value - text.c_str()) < end) {
            ++value;
            if (starts("Umask:")) {
                fields.umask = static_cast<mode_t>(std::strtoul(value, nullptr, 8));
                has_umask = true;
            } else if (starts("SigIgn:")) {
                fields.ignored = hex_field(value);
            } else if (starts("NoNewPrivs:")) {
                fields.no_new_privs = std::strtol(value, nullptr, 10) != 0;
            } else {
                for (int i = 0; i < 5; ++i)
                    if (starts(capability_names[i])) fields.capabilities[i] = hex_field(value);
            }
        }
        at = end + 1;
    }
    fields.read = has_umask;
    return fields;
}

// Without /proc: umask can only be read by setting it. The value set is
// the one last seen, so a host whose umask did not change never sees it move.
mode_t umask_by_setting() {
    static std::atomic<mode_t> last{022};
    const mode_t seen = ::umask(last.load());
    if (seen != last.load()) ::umask(seen);
    last = seen;
    return seen;
}

std::uint64_t ignored_by_asking() {
    std::uint64_t ignored = 0;
    for (int number = 1; number <= SIGNALS; ++number) {
        struct sigaction action {};
        if (sigaction(number, nullptr, &action) == 0 && !(action.sa_flags & SA_SIGINFO) &&
            action.sa_handler == SIG_IGN)
            ignored |= std::uint64_t{1} << (number - 1);
    }
    return ignored;
}

std::uint64_t mask_bits(const sigset_t& set) {
    std::uint64_t bits = 0;
    for (int number = 1; number <= SIGNALS; ++number)
        if (sigismember(&set, number) == 1) bits |= std::uint64_t{1} << (number - 1);
    return bits;
}

// Signals a child's dispositions leave as they are: those no process can
// change, glibc's own, and those Python ignores during every call.
bool disposition_kept(int number) {
    return number == SIGKILL || number == SIGSTOP || number == SIGINT || number == SIGPIPE ||
           number == SIGXFSZ || (number > SIGSYS && number < SIGRTMIN);
}

CREDENTIALS credentials_with(const STATUS_FIELDS& status) {
    CREDENTIALS credentials;
    getresuid(&credentials.uid[0], &credentials.uid[1], &credentials.uid[2]);
    getresgid(&credentials.gid[0], &credentials.gid[1], &credentials.gid[2]);
    const int count = getgroups(0, nullptr);
    if (count > 0) {
        credentials.groups.resize(static_cast<std::size_t>(count));
        const int got = getgroups(count, credentials.groups.data());
        credentials.groups.resize(static_cast<std::size_t>(std::max(got, 0)));
        std::sort(credentials.groups.begin(), credentials.groups.end());
    }
    if (status.read) {
        std::copy(std::begin(status.capabilities), std::end(status.capabilities),
                  std::begin(credentials.capabilities));
    } else {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &header, data) == 0) {
            credentials.capabilities[0] = data[0].inheritable | std::uint64_t{data[1].inheritable} << 32;
            credentials.capabilities[1] = data[0].permitted | std::uint64_t{data[1].permitted} << 32;
            credentials.capabilities[2] = data[0].effective | std::uint64_t{data[1].effective} << 32;
        }
    }
    return credentials;
}

}  // namespace

bool CREDENTIALS::operator==(const CREDENTIALS& other) const {
    return std::equal(std::begin(uid), std::end(uid), std::begin(other.uid)) &&
           std::equal(std::begin(gid), std::end(gid), std::begin(other.gid)) && groups == other.groups &&
           std::equal(std::begin(capabilities), std::end(capabilities), std::begin(other.capabilities));
}

PROCESS_STATE current_process_state() {
    PROCESS_STATE state;
    const STATUS_FIELDS status = read_status();
    state.credentials = credentials_with(status);
    state.umask = status.read ? status.umask : umask_by_setting();
    state.ignored = status.read ? status.ignored : ignored_by_asking();
    state.no_new_privs = status.read ? status.no_new_privs : prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1;
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource)
        getrlimit(static_cast<__rlimit_resource>(resource), &state.limits[resource]);
    errno = 0;
    state.nice = getpriority(PRIO_PROCESS, 0);
    CPU_ZERO(&state.affinity);
    sched_getaffinity(0, sizeof(state.affinity), &state.affinity);
    state.process_group = getpgrp();
    state.session = getsid(0);
    sigset_t blocked;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    state.blocked = mask_bits(blocked);
    return state;
}

void write_process_state(WIRE_WRITER& out, const PROCESS_STATE& state) {
    out.u32(state.umask);
    for (const rlimit& limit : state.limits) {
        out.u64(limit.rlim_cur);
        out.u64(limit.rlim_max);
    }
    out.i32(state.nice);
    const auto* affinity = reinterpret_cast<const unsigned char*>(&state.affinity);
    out.block(affinity, sizeof(state.affinity));
    out.boolean(state.no_new_privs);
    out.i32(state.process_group);
    out.i32(state.session);
    out.u64(state.blocked);
    out.u64(state.ignored);
}

PROCESS_STATE read_process_state(WIRE_READER& in) {
    PROCESS_STATE state;
    state.umask = static_cast<mode_t>(in.u32() & 0777);
    for (rlimit& limit : state.limits) {
        limit.rlim_cur = in.u64();
        limit.rlim_max = in.u64();
    }
    state.nice = in.i32();
    const BLOCK affinity = in.block();
    if (!affinity.present || affinity.size != sizeof(state.affinity)) throw WIRE_ERROR("bad CPU affinity");
    std::memcpy(&state.affinity, affinity.data, sizeof(state.affinity));
    state.no_new_privs = in.boolean();
    state.process_group = in.i32();
    state.session = in.i32();
    state.blocked = in.u64();
    state.ignored = in.u64();
    return state;
}

std::string take_on_process_state(const PROCESS_STATE& wanted, const PROCESS_STATE& now,
                                  int keep_unblocked) {
    if (wanted.session != now.session) return "the host runs in another session";
    if (wanted.no_new_privs != now.no_new_privs) {
        if (!wanted.no_new_privs) return "no_new_privs is set in the worker";
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed("prctl(PR_SET_NO_NEW_PRIVS)");
    }
    if (wanted.nice != now.nice && setpriority(PRIO_PROCESS, 0, wanted.nice) != 0)
        return failed("setpriority");
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
        const rlimit& limit = wanted.limits[resource];
        if (limit.rlim_cur == now.limits[resource].rlim_cur &&
            limit.rlim_max == now.limits[resource].rlim_max)
            continue;
        if (setrlimit(static_cast<__rlimit_resource>(resource), &limit) != 0) return failed("setrlimit");
    }
    if (!CPU_EQUAL(&wanted.affinity, &now.affinity) &&
        sched_setaffinity(0, sizeof(wanted.affinity), &wanted.affinity) != 0)
        return failed("sched_setaffinity");
    if (wanted.process_group != now.process_group && setpgid(0, wanted.process_group) != 0)
        return failed("setpgid");
    if (wanted.umask != now.umask) ::umask(wanted.umask);

    const std::uint64_t changed = wanted.ignored ^ now.ignored;
    for (int number = 1; number <= SIGNALS; ++number) {
        const std::uint64_t bit = std::uint64_t{1} << (number - 1);
        if (!(changed & bit) || disposition_kept(number)) continue;
        struct sigaction action {};
        action.sa_handler = (wanted.ignored & bit) ? SIG_IGN : SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(number, &action, nullptr);
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int number = 1; number <= SIGNALS; ++number)
        if ((wanted.blocked >> (number - 1)) & 1) sigaddset(&blocked, number);
    if (keep_unblocked > 0) sigdelset(&blocked, keep_unblocked);
    pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
    return {};
}

}  // namespace lyr_python::isolated
