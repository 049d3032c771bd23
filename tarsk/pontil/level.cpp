/*
 * Builds the Python `Level` enumeration by calling `enum.IntEnum` with a list of name/value pairs,
 * and converts levels between Python and native ints. Each member's value is its index in
 * member_names, so TRACE is 0 and OFF is 6, matching spdlog. level_to_python uses the same order
 * to pick a member by name, and it looks up `Level` in the module globals on each call, so it
 * returns members of whatever class is bound there at that time.
 */
#include "level.hpp"

#include "module_state.hpp"

#include <glue/convert.hpp>

#include <array>

namespace pontil {
namespace {

constexpr std::array<const char*, 7> member_names = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL", "OFF"};

glue::Ref member_list() {
    glue::Ref members = glue::check(PyList_New(member_names.size()));
    for (std::size_t value = 0; value < member_names.size(); ++value) {
        PyObject* pair = Py_BuildValue("(si)", member_names[value], static_cast<int>(value));
        if (pair == nullptr) throw glue::error_already_set();
        // PyList_SET_ITEM steals the new reference to `pair`, so from here the list owns it.
        PyList_SET_ITEM(members.get(), value, pair);
    }
    return members;
}

// `__module__` from the module globals when present, else the module's name.
glue::Ref enum_module_name() {
    PyObject* given = PyDict_GetItemString(module_state().globals.get(), "__module__");
    return given ? glue::Ref::borrow(given) : glue::str(module_name);
}

}  // namespace

void add_level(PyObject* module) {
    glue::Ref enum_module = glue::import("enum");
    glue::Ref int_enum = glue::getattr(enum_module.get(), "IntEnum");
    glue::Ref name = glue::str("Level");
    glue::Ref members = member_list();
    glue::Ref kwargs = glue::check(PyDict_New());
    // Passing `module` sets the class's `__module__`, which repr and pickling use to locate the
    // class.
    glue::check_status(PyDict_SetItemString(kwargs.get(), "module", enum_module_name().get()));
    glue::Ref args = glue::check(PyTuple_Pack(2, name.get(), members.get()));
    glue::Ref level = glue::check(PyObject_Call(int_enum.get(), args.get(), kwargs.get()));
    glue::check_status(PyModule_AddObjectRef(module, "Level", level.get()));
}

int level_from_python(PyObject* object) { return glue::to_int(object); }

glue::Ref level_to_python(int level) {
    ModuleState& state = module_state();
    glue::Ref level_class = glue::lookup_global(state.globals.get(), state.names.level.get());
    // For example, 3 returns `Level.WARN`, while 7 or -1 raises "7 is not a valid Level".
    if (level < 0 || level >= static_cast<int>(member_names.size()))
        glue::raise_format(PyExc_ValueError, "%d is not a valid Level", level);
    return glue::getattr(level_class.get(), member_names[level]);
}

}  // namespace pontil
