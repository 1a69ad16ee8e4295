// The reference owner: what steal, borrow and release do to a reference
// count, and that an assignment stores its new reference before the old
// object goes (whose destructor may run code that reads the owner).
#include "core/interpreter_scope.h"
#include "host/py_ref.h"

#include <gtest/gtest.h>

using lyr_python::INTERPRETER_SCOPE;

namespace {

class PyRef : public ::testing::Test {
protected:
    INTERPRETER_SCOPE interpreter;
};

// A fresh object that nothing else holds, so that its count is ours alone.
PyObject* new_object() { return PyList_New(0); }

TEST_F(PyRef, EachWayOfTakingAReferenceCountsAsItSays) {
    // The object starts with its creator's reference and one the test keeps
    // to look at it afterwards.
    const struct {
        const char* name;
        PY_REF (*take)(PyObject*);
        Py_ssize_t while_owned;
        Py_ssize_t after;
    } cases[] = {
        {"steal takes the creator's reference over", [](PyObject* o) { return PY_REF::steal(o); },
         2, 1},
        {"borrow adds one of its own", [](PyObject* o) { return PY_REF::borrow(o); }, 3, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PyObject* object = new_object();
        Py_INCREF(object);
        {
            PY_REF owner = c.take(object);
            EXPECT_EQ(owner.get(), object);
            EXPECT_EQ(Py_REFCNT(object), c.while_owned);
        }
        EXPECT_EQ(Py_REFCNT(object), c.after);
        for (Py_ssize_t i = 0; i < c.after; ++i) Py_DECREF(object);
    }
}

TEST_F(PyRef, ReleaseHandsTheReferenceOnAndLeavesTheOwnerEmpty) {
    PY_REF item = PY_REF::steal(new_object());
    PyObject* raw = item.get();
    PY_REF tuple = PY_REF::steal(PyTuple_New(1));
    ASSERT_TRUE(tuple);
    PyTuple_SetItem(tuple.get(), 0, item.release());  // steals it
    EXPECT_FALSE(item);
    EXPECT_EQ(PyTuple_GET_ITEM(tuple.get(), 0), raw);
    EXPECT_EQ(Py_REFCNT(raw), 1);
}

// Called when the capsule held by the watched owner is destroyed: records
// what the owner holds at that moment.
PY_REF* watched_owner = nullptr;
PyObject* seen_while_dropping = nullptr;
void record_owner(PyObject*) { seen_while_dropping = watched_owner->get(); }

PY_REF watched_capsule() {
    static int tag;
    return PY_REF::steal(PyCapsule_New(&tag, "lyr_python.test", record_owner));
}

TEST_F(PyRef, AssignmentStoresTheNewReferenceBeforeDroppingTheOld) {
    const struct {
        const char* name;
        bool with_replacement;  // false: reset() to nothing
    } cases[] = {{"move assignment", true}, {"reset", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PY_REF owner = watched_capsule();
        ASSERT_TRUE(owner);
        PY_REF replacement = c.with_replacement ? PY_REF::steal(new_object()) : PY_REF();
        PyObject* expected = replacement.get();
        watched_owner = &owner;
        seen_while_dropping = reinterpret_cast<PyObject*>(&watched_owner);  // not yet called
        if (c.with_replacement)
            owner = std::move(replacement);
        else
            owner.reset();
        EXPECT_EQ(seen_while_dropping, expected);
        EXPECT_EQ(owner.get(), expected);
        EXPECT_FALSE(replacement);
        watched_owner = nullptr;
    }
}

TEST_F(PyRef, SelfAssignmentKeepsTheReference) {
    PyObject* object = new_object();
    Py_INCREF(object);  // the test's own
    PY_REF owner = PY_REF::steal(object);
    PY_REF& same = owner;  // through a reference, as code that swaps slots would
    owner = std::move(same);
    EXPECT_EQ(owner.get(), object);
    EXPECT_EQ(Py_REFCNT(object), 2);
    owner.reset();
    EXPECT_EQ(Py_REFCNT(object), 1);
    Py_DECREF(object);
}

}  // namespace
