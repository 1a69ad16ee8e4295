/*
 * Reads the process environment into shared maps, works out how two of them differ, and puts back
 * what one call changed. Reads go through a small cache, so an unchanged environment yields the
 * same map and comparing two reads can stop at the pointers. Old values are gathered in one
 * process-wide record while the call runs, and ending the call writes them back and empties the
 * record.
 */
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

    // Entries are compared in order, so the same variables in another order do not match. A null
    // `current` matches only an empty list.
    bool matches(char** current) const {
        std::size_t i = 0;
        for (; current && current[i]; ++i)
            if (i >= entries.size() || std::strcmp(entries[i].c_str(), current[i]) != 0) return false;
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
        // Left out of the map but kept in `entries`, or matches() would never recognise this
        // environment again.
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
    // An unfilled slot has no entries and would match an empty environment, hence the test of its
    // map.
    for (const ENVIRONMENT_SNAPSHOT& snapshot : recent)
        if (snapshot.map && snapshot.matches(current)) return snapshot.map;
    recent[1] = std::move(recent[0]);
    recent[0] = take_snapshot(current);
    return recent[0].map;
}

ENVIRONMENT_CHANGES environment_changes(const ENVIRONMENT& from, const ENVIRONMENT& to) {
    ENVIRONMENT_CHANGES changes;
    if (from == to) return changes;
    for (const auto& entry : *from)
        if (to->find(entry.first) == to->end()) changes.emplace_back(entry.first, std::nullopt);
    // From {A=1, B=2} to {B=3, C=4}: A without a value, then B=3 and C=4.
    for (const auto& entry : *to) {
        auto it = from->find(entry.first);
        if (it == from->end() || it->second != entry.second)
            changes.emplace_back(entry.first, entry.second);
    }
    return changes;
}

CALL_ENVIRONMENT& call_environment() {
    static CALL_ENVIRONMENT record;
    return record;
}

void CALL_ENVIRONMENT::note_change(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    note_change(name, value ? std::optional<std::string>(value) : std::nullopt);
}

// The first value noted wins: if A goes from 1 to 2 to 3, end_call() restores 1.
void CALL_ENVIRONMENT::note_change(const std::string& name, std::optional<std::string> before) {
    // A call changes few variables, usually one: a list is the cheapest set.
    for (const auto& entry : noted_)
        if (entry.first == name) return;
    noted_.emplace_back(name, std::move(before));
}

void CALL_ENVIRONMENT::note_changes_since(const ENVIRONMENT& before) {
    // The changes carry the new values, so the old ones are looked up in `before`; a name missing
    // there was added, and end_call() removes it.
    for (const auto& change : environment_changes(before, read_environment())) {
        auto it = before->find(change.first);
        note_change(change.first,
                    it == before->end() ? std::nullopt : std::optional<std::string>(it->second));
    }
}

void CALL_ENVIRONMENT::set_for_call(const std::string& name, const std::string& value) {
    // Must come before the set, or the new value would be noted as the old one.
    note_change(name);
    set_variable(name, &value);
}

std::vector<std::string> CALL_ENVIRONMENT::end_call() {
    std::vector<std::string> names;
    names.reserve(noted_.size());
    for (auto& entry : noted_) {
        set_variable(entry.first, entry.second ? &*entry.second : nullptr);
        // Moved only after set_variable() has used the name.
        names.push_back(std::move(entry.first));
    }
    noted_.clear();
    return names;
}

}  // namespace ozk_py
