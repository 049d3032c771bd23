/*
 * Pickles each class in the table below by reading its fields through that class's own property
 * descriptors, in sorted-name order, and naming a module-level reconstructor. One template,
 * instantiated per table index, builds those reconstructors. Each one checks the checksum,
 * allocates through the class's `__new__` and writes the state back through the same descriptors.
 * `set_state` takes the same write path, so `__setstate__` and a reconstructor store fields alike.
 * The table's order must match `Picklable`, because the enum value is used directly as the index.
 */
#include "pickling.hpp"

#include "module_state.hpp"

#include <glue/pickling.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace pontil {
namespace {

// A field in the pickle state, read and written through the class's property,
// so the state holds what the property shows and is stored as it converts.
struct Member {
    const char* name;
    // A member with this flag whose value is not None makes the reduction go through
    // `__setstate__` instead of passing the state to the reconstructor.
    bool is_text;  // str or None
};

struct PicklableClass {
    const char* reconstructor;
    // Item i of the state tuple belongs to members[i]; an instance dict, when present, comes right
    // after the last member.
    std::span<const Member> members;  // in state order: the field names sorted
    // Of the SHA-256, SHA-1 and MD5 digests of the member names joined by spaces.
    glue::LayoutChecksums checksums;
    // A pointer to member, so the class is fetched from the module state at each use, after import
    // has filled it.
    glue::Held<PyTypeObject> ModuleState::*type;
};

// LogHandler, StderrHandler and BasicConsoleHandler all use this list, and with it the same
// checksums.
constexpr Member log_handler_members[] = {{"color", false}, {"level", false}, {"pattern", true}};
constexpr Member stdout_handler_members[] = {
    {"color", false}, {"level", false}, {"max_level", false}, {"pattern", true}};
constexpr Member console_handler_members[] = {
    {"color", false}, {"level", false}, {"max_stdout_level", false}, {"min_level", false}, {"pattern", true}};
constexpr Member file_handler_members[] = {
    {"color", false}, {"filename", true}, {"level", false}, {"overwrite", false}, {"pattern", true}};
constexpr Member rotating_file_handler_members[] = {
    {"color", false},    {"filename", true},   {"level", false},  {"max_files", false},
    {"max_size", false}, {"overwrite", false}, {"pattern", true},
};
constexpr Member json_file_handler_members[] = {
    {"filename", true}, {"level", false}, {"max_files", false}, {"max_size", false}, {"overwrite", false},
};
constexpr Member json_stdout_handler_members[] = {{"level", false}};
constexpr Member daily_file_handler_members[] = {
    {"color", false},     {"filename", true}, {"hour", false},      {"level", false},
    {"max_files", false}, {"minute", false},  {"overwrite", false}, {"pattern", true},
};
constexpr Member syslog_handler_members[] = {
    {"app_name", true}, {"color", false},  {"facility", true}, {"host", true},
    {"level", false},   {"pattern", true}, {"port", false},    {"protocol", true},
};
constexpr Member color_scheme_members[] = {
    {"critical_color", false}, {"debug_color", false}, {"error_color", false},
    {"info_color", false},     {"trace_color", false}, {"warn_color", false},
};

constexpr glue::LayoutChecksums log_handler_checksums = {{0xed0a034, 0x898f195, 0xda882a8}};

// In the order of `Picklable`.
constexpr std::array<PicklableClass, 13> picklable_classes = {{
    {"__unpickle_LogHandler", log_handler_members, log_handler_checksums, &ModuleState::log_handler},
    {"__unpickle_StdoutHandler", stdout_handler_members, {{0xabd6ee, 0x8fb38a4, 0x618cda8}},
     &ModuleState::stdout_handler},
    {"__unpickle_StderrHandler", log_handler_members, log_handler_checksums, &ModuleState::stderr_handler},
    {"__unpickle_BasicConsoleHandler", log_handler_members, log_handler_checksums,
     &ModuleState::basic_console_handler},
    {"__unpickle_ConsoleHandler", console_handler_members, {{0x657ea3e, 0x8438060, 0x1815032}},
     &ModuleState::console_handler},
    {"__unpickle_FileHandler", file_handler_members, {{0x6d8a223, 0x70179c, 0x377dbcf}}, &ModuleState::file_handler},
    {"__unpickle_RotatingFileHandler", rotating_file_handler_members, {{0x2a7620a, 0xc011a13, 0x305a5e5}},
     &ModuleState::rotating_file_handler},
    {"__unpickle_JsonFileHandler", json_file_handler_members, {{0x1e79c4d, 0x56df636, 0xc19e027}},
     &ModuleState::json_file_handler},
    {"__unpickle_JsonStdoutHandler", json_stdout_handler_members, {{0x81779, 0xad60c53, 0xc9e9a84}},
     &ModuleState::json_stdout_handler},
    {"__unpickle_ColorScheme", color_scheme_members, {{0x1f3eb33, 0x769ca9f, 0x8e69ee}}, &ModuleState::color_scheme},
    {"__unpickle_DefaultLogger", {}, {{0xe3b0c44, 0xda39a3e, 0xd41d8cd}}, &ModuleState::default_logger},
    {"__unpickle_DailyFileHandler", daily_file_handler_members, {{0x91c49fb, 0x69dfbbf, 0xefad60e}},
     &ModuleState::daily_file_handler},
    {"__unpickle_SyslogHandler", syslog_handler_members, {{0xa5519a4, 0x6ddd263, 0xd543296}}, &ModuleState::syslog_handler},
}};

// This checks only the count; the entries must still sit in enum order by hand, since
// `picklable_class` indexes by enum value.
static_assert(picklable_classes.size() == static_cast<std::size_t>(Picklable::syslog_handler) + 1);

PyObject* as_object(PyTypeObject* type) { return reinterpret_cast<PyObject*>(type); }

PyObject* class_of(const PicklableClass& picklable) { return as_object((module_state().*picklable.type).get()); }

// The class's own descriptor of `member`: a Python subclass that redefines
// the attribute does not change what is pickled.
glue::Ref member_descriptor(const PicklableClass& picklable, const Member& member) {
    // The lookup is on the module's class, not on `type(self)`.
    return glue::getattr(class_of(picklable), member.name);
}

glue::Ref read_member(const PicklableClass& picklable, const Member& member, PyObject* self) {
    glue::Ref descriptor = member_descriptor(picklable, member);
    // Calling the getter directly, with the module's class as owner, means an override in a
    // subclass of `self` is never consulted.
    descrgetfunc get = Py_TYPE(descriptor.get())->tp_descr_get;
    return glue::check(get(descriptor.get(), self, class_of(picklable)));
}

void write_member(const PicklableClass& picklable, const Member& member, PyObject* self, PyObject* value) {
    glue::Ref descriptor = member_descriptor(picklable, member);
    descrsetfunc set = Py_TYPE(descriptor.get())->tp_descr_set;
    // `check_status` turns the setter's failure status into a raised exception.
    glue::check_status(set(descriptor.get(), self, value));
}

glue::Ref tuple_of(std::vector<glue::Ref>& items) {
    // `PyTuple_SET_ITEM` takes over each reference, so `release()` hands ownership to the tuple
    // and leaves `items` holding nothing.
    glue::Ref tuple = glue::check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i)
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release());
    return tuple;
}

// (reconstructor, (class, checksum, None), state) when the state must go
// through `__setstate__` (an instance dict, or a string field set), else
// (reconstructor, (class, checksum, state)).
glue::Ref reduce_object(const PicklableClass& picklable, PyObject* self) {
    std::vector<glue::Ref> items;
    bool use_setstate = false;
    for (const Member& member : picklable.members) {
        items.push_back(read_member(picklable, member, self));
        // For example, a FileHandler whose filename is "a.log" makes `use_setstate` true; with
        // filename None and no instance dict, the state travels as the reconstructor's third
        // argument.
        if (member.is_text && !items.back().is_none()) use_setstate = true;
    }
    // The dict is appended after every member, which is where `apply_state` looks for it.
    glue::Ref dict = glue::instance_dict_or_none(self);
    if (!dict.is_none()) {
        items.push_back(std::move(dict));
        use_setstate = true;
    }
    glue::Ref state = tuple_of(items);
    glue::Ref name = glue::str(picklable.reconstructor);
    // The reconstructor is looked up in the module's globals on each call, so a rebound name is
    // what gets pickled.
    glue::Ref reconstructor = glue::lookup_global(module_state().globals.get(), name.get());
    // `written()` is the checksum value that goes into the pickle, for `reconstruct` to check
    // against.
    return glue::reduction(reconstructor.get(), self, picklable.checksums.written(), state.get(), use_setstate);
}

// Stores the state's items member by member (a failing item leaves the
// earlier ones stored), then merges a true item after them into the
// instance dict.
void apply_state(const PicklableClass& picklable, PyObject* self, PyObject* state) {
    Py_ssize_t position = 0;
    for (const Member& member : picklable.members) {
        // A state shorter than the member list gives null here with an IndexError set. For
        // example, a two-item state for LogHandler stores color and level, then fails at pattern.
        PyObject* item = PyTuple_GetItem(state, position++);
        if (item == nullptr) throw glue::error_already_set();
        write_member(picklable, member, self, item);
    }
    // Only the single item after the members is read; any further items are ignored.
    if (PyTuple_GET_SIZE(state) > position) glue::merge_instance_dict(self, PyTuple_GET_ITEM(state, position));
}

// Builds the names joined by ", ", for example "color, level, pattern" for LogHandler.
std::string member_list(const PicklableClass& picklable) {
    std::string text;
    for (const Member& member : picklable.members) {
        if (!text.empty()) text += ", ";
        text += member.name;
    }
    return text;
}

// `__unpickle_<Class>(__type, __checksum, __state)`: checks the checksum,
// allocates through the class's own `__new__` (so `__type` must be the class
// or a subclass) without running `__init__`, and stores the state if given.
template <std::size_t Index>
glue::Ref reconstruct(glue::Ref type, std::int32_t checksum, glue::Ref state) {
    const PicklableClass& picklable = picklable_classes[Index];
    // The checksum is checked first, so a pickle with another layout raises before anything is
    // allocated.
    picklable.checksums.check(checksum, member_list(picklable).c_str());
    glue::Ref object = glue::call_method(class_of(picklable), "__new__", type.get());
    // A None state means the pickle was written for `__setstate__`, which receives the state after
    // construction.
    if (!state.is_none()) apply_state(picklable, object.get(), state.get());
    return object;
}

// Each index gets its own signature, named after its table entry's reconstructor.
template <std::size_t Index>
constexpr auto reconstructor_signature =
    glue::signature(picklable_classes[Index].reconstructor, glue::arg<glue::Object>("__type"),
                    glue::arg<glue::Long>("__checksum"), glue::arg<glue::ExactTuple>("__state"));

template <std::size_t... Index>
constexpr std::array<glue::Callable, sizeof...(Index)> reconstructor_functions(std::index_sequence<Index...>) {
    // Each Callable is bound to `reconstruct<Index>`, so every reconstructor knows its class from
    // a compile-time index rather than from its arguments.
    return {glue::function<reconstructor_signature<Index>, reconstruct<Index>>()...};
}

// One reconstructor is built at compile time for every table entry.
constexpr auto reconstructors = reconstructor_functions(std::make_index_sequence<picklable_classes.size()>{});

const PicklableClass& picklable_class(Picklable picklable) {
    return picklable_classes[static_cast<std::size_t>(picklable)];
}

}  // namespace

glue::Ref reduce(Picklable picklable, PyObject* self) { return reduce_object(picklable_class(picklable), self); }

void set_state(Picklable picklable, PyObject* self, glue::Ref state) {
    // The state is validated first because `apply_state` reads the tuple size with unchecked
    // macros.
    glue::expect_state_tuple(state.get());
    apply_state(picklable_class(picklable), self, state.get());
}

// Binds every entry of `reconstructors` in the module under its reconstructor name.
void add_reconstructors(PyObject* module) { glue::add_functions<reconstructors>(module); }

}  // namespace pontil
