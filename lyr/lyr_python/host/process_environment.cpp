#include "process_environment.h"

#include <cstdlib>
#include <cstring>

#if !defined(_WIN32)
extern char** environ;
#endif

namespace ozk_py {

namespace {

char** process_environment() {
#if !defined(_WIN32)
    return environ;
#else
    return _environ;
#endif
}

// The entries as read, to tell cheaply whether the environment is unchanged,
// and the map they make.
struct ENVIRONMENT_SNAPSHOT {
    std::vector<std::string> entries;
    ENVIRONMENT map;

    bool matches(char** current) const {
        std::size_t i = 0;
        for (; current && current[i]; ++i)
            if (i >= entries.size() || entries[i] != current[i]) return false;
        return i == entries.size();
    }
};

ENVIRONMENT_SNAPSHOT take_snapshot(char** current) {
    ENVIRONMENT_SNAPSHOT snapshot;
    auto variables = std::make_shared<ENVIRONMENT_MAP>();
    for (std::size_t i = 0; current && current[i]; ++i) {
        snapshot.entries.emplace_back(current[i]);
        // On Windows a name may start with "=" (per-drive directories).
        const char* equals = std::strchr(current[i] + 1, '=');
        if (!equals) continue;
        variables->emplace(std::string(static_cast<const char*>(current[i]), equals),
                           std::string(equals + 1));
    }
    snapshot.map = std::move(variables);
    return snapshot;
}

void set_variable(const std::string& name, const std::string* value) {
#if !defined(_WIN32)
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
#else
    _putenv_s(name.c_str(), value ? value->c_str() : "");
#endif
}

}  // namespace

ENVIRONMENT read_environment() {
    static ENVIRONMENT_SNAPSHOT recent[2];
    char** current = process_environment();
    for (const ENVIRONMENT_SNAPSHOT& snapshot : recent)
        if (snapshot.map && snapshot.matches(current)) return snapshot.map;
    recent[1] = std::move(recent[0]);
    recent[0] = take_snapshot(current);
    return recent[0].map;
}

ENVIRONMENT restore_environment(const ENVIRONMENT& saved) {
    ENVIRONMENT now = read_environment();
    if (now == saved || *now == *saved) return now;
    for (const auto& change : environment_changes(now, saved)) set_variable(change.first, change.second);
    return now;
}

ENVIRONMENT_CHANGES environment_changes(const ENVIRONMENT& from, const ENVIRONMENT& to) {
    ENVIRONMENT_CHANGES changes;
    if (from == to) return changes;
    for (const auto& entry : *from)
        if (to->find(entry.first) == to->end()) changes.emplace_back(entry.first, nullptr);
    for (const auto& entry : *to) {
        auto it = from->find(entry.first);
        if (it == from->end() || it->second != entry.second)
            changes.emplace_back(entry.first, &entry.second);
    }
    return changes;
}

}  // namespace ozk_py
