// lyr_bench_floor: the isolated lifetime's design with nothing else, the
// floor that bench_floor.cpp measures the library's isolated call against.
// It uses only CPython, none of the library.
//
// A worker with an interpreter that has imported a trivial module keeps
// SPARES children forked ahead. Each spare's call socket goes to the host
// (SCM_RIGHTS on the control socket) as soon as it is forked; the spare
// waits on it for a request, calls the function, replies and _exits. The
// worker reaps each child and tells the host its wait status. It ends once
// the host has closed the control socket.
//
// With "import", each child imports the module at its call, as a library
// call's process must (no code of a script before its call, a changed script
// in its new form at the next): the worker imported it once and dropped it
// again, so that its directory's finder and compiled file are ready.
//
// Usage: lyr_bench_floor CONTROL_FD MODULE_DIRECTORY [import]
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "floor_protocol.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// Two, as the library's worker keeps: one for the call being asked for and
// one forking while the first is taken.
constexpr int SPARES = 2;

bool send_note(int control, FLOOR_NOTE note, int descriptor) {
    iovec part{&note, sizeof note};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (descriptor >= 0) {
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
    }
    return sendmsg(control, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof note);
}

constexpr const char* MODULE = "floor_call";
constexpr const char* FUNCTION = "query_opn_name";

PyObject* function_of_module() {
    PyObject* module = PyImport_ImportModule(MODULE);
    PyObject* function = module ? PyObject_GetAttrString(module, FUNCTION) : nullptr;
    Py_XDECREF(module);
    return function;
}

// `function` is null where the call imports its module.
[[noreturn]] void serve_one_call(int call, PyObject* function) {
    char request[256];
    const ssize_t size = read(call, request, sizeof request);
    if (size <= 0) _exit(1);  // the host went away without calling
    if (!function) function = function_of_module();
    if (!function) _exit(3);
    PyObject* result = PyObject_CallFunction(function, "s#", request, static_cast<Py_ssize_t>(size));
    const long value = result && PyLong_Check(result) ? PyLong_AsLong(result) : -1;
    _exit(write(call, &value, sizeof value) == sizeof value ? 0 : 2);
}

bool fork_spare(int control, PyObject* function) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
    PyOS_BeforeFork();
    const pid_t pid = fork();
    if (pid == 0) {
        PyOS_AfterFork_Child();
        close(control);
        close(ends[0]);
        serve_one_call(ends[1], function);
    }
    PyOS_AfterFork_Parent();
    close(ends[1]);
    const bool sent = pid > 0 && send_note(control, {FLOOR_NOTE::SPARE, pid, 0}, ends[0]);
    close(ends[0]);
    return sent;
}

PyObject* import_function(const char* directory) {
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    PyObject* entry = PyUnicode_FromString(directory);
    PyList_Insert(PySys_GetObject("path"), 0, entry);
    Py_DECREF(entry);
    return function_of_module();
}

// The worker of the import variant: the module imported and dropped again.
bool forget_module() {
    PyObject* modules = PyImport_GetModuleDict();
    return PyDict_DelItemString(modules, MODULE) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "import") == 0)) return 64;
    const int control = std::atoi(argv[1]);
    PyObject* function = import_function(argv[2]);
    if (!function) return 65;
    if (argc == 4) {
        Py_CLEAR(function);
        if (!forget_module()) return 66;
    }
    for (int waiting = 0;;) {
        for (; waiting < SPARES; ++waiting)
            if (!fork_spare(control, function)) goto host_gone;
        int status = 0;
        const pid_t ended = waitpid(-1, &status, 0);
        if (ended < 0) break;
        --waiting;
        if (!send_note(control, {FLOOR_NOTE::ENDED, ended, status}, -1)) break;
    }
host_gone:
    // The spares end as the host's ends of their sockets close.
    close(control);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    _exit(0);
}
