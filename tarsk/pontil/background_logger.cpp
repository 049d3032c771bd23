// `BackgroundLogger`: a Logger whose records are captured on the calling
// thread and formatted and written by the process's worker thread.
#include "logger.hpp"

#include "background/background_spd_logger.hpp"
#include "background/process_hooks.hpp"
#include "bound_fields.hpp"
#include "flushing.hpp"
#include "level_methods.hpp"
#include "logger_construction.hpp"
#include "module_state.hpp"

#include <glue/class.hpp>
#include <glue/type.hpp>
#include <tarsk/pontil.hpp>

#include <string>
#include <string_view>

namespace pontil {
namespace {

using background::BackgroundSpdLogger;
using background::Overflow;
using tarsk::pontil::LoggerObject;
using tarsk::pontil::LoggerTable;

// The cast relies on construct below having adopted a BackgroundSpdLogger into this object's
// state; the spd logger pointer is not checked.
BackgroundSpdLogger& background_of(PyObject* self) {
    return static_cast<BackgroundSpdLogger&>(*as_logger(self)->state.logger_ptr);
}

// The match is exact and case-sensitive, so 'Block' or ' drop' is refused; the error message shows
// the repr of the given object.
Overflow overflow_named(PyObject* name) {
    const std::string_view text = glue::utf8_of(name);
    if (text == "block") return Overflow::block;
    if (text == "drop") return Overflow::drop;
    glue::raise_format(PyExc_ValueError, "overflow must be 'block' or 'drop', not %R", name);
}

// The target that level_entry and with_level_methods use, naming the module's BackgroundLogger
// type as its Python type.
struct BackgroundLoggerTarget : LoggerInstance {
    static PyTypeObject* type() { return module_state().background_logger.get(); }
};

// The spd-logger getter first, then one level entry for each index 0 to 5 in order; the table is
// published under logger_table_name.
constexpr LoggerTable background_logger_table = {
    get_spd_logger,
    level_entry<BackgroundLoggerTarget, 0>,
    level_entry<BackgroundLoggerTarget, 1>,
    level_entry<BackgroundLoggerTarget, 2>,
    level_entry<BackgroundLoggerTarget, 3>,
    level_entry<BackgroundLoggerTarget, 4>,
    level_entry<BackgroundLoggerTarget, 5>,
};

// Reads the logger's dropped() count when the Python property is read; with no setter, the
// property is read-only.
PyObject* get_dropped(PyObject* self, void*) noexcept {
    return PyLong_FromUnsignedLongLong(background_of(self).dropped());
}

struct BackgroundLoggerClass {
    using Object = LoggerObject;
    static constexpr const char* name = "tarsk.pontil.pontil.BackgroundLogger";
    static constexpr unsigned flags = Py_TPFLAGS_BASETYPE;
    static constexpr const LoggerTable& table = background_logger_table;
    static constexpr const char* table_name = tarsk::pontil::logger_table_name;

    // Appends two keyword-only arguments to the common logger arguments: queue_size, 8192 by
    // default, and overflow, 'block' by default.
    static constexpr auto new_signature =
        logger_signature(glue::arg<glue::SizeT>("queue_size", std::size_t{8192}).keyword_only(),
                         glue::arg<glue::ExactStr>("overflow", glue::ObjectDefault::text("block")).keyword_only());

    // Both arguments are checked before anything is installed or built, so a bad argument leaves
    // no process hooks, sinks or logger behind. The factory is configured first, so the sinks and
    // level it supplies reflect the given level, pattern, handlers and colour scheme.
    static void construct(PyObject* self, glue::Ref name, int level, glue::Ref pattern, glue::Ref handlers,
                          glue::Ref color_scheme, bool set_default, bool intercept, std::size_t queue_size,
                          glue::Ref overflow) {
        const Overflow policy = overflow_named(overflow.get());
        // Refused here as a Python ValueError; otherwise RecordQueue's constructor would throw
        // std::invalid_argument for a capacity of zero.
        if (queue_size == 0) glue::raise(PyExc_ValueError, "queue_size must be at least 1");
        // Only the first call in a process registers anything; later loggers return at once from
        // the installed check.
        background::install_process_hooks();
        tarsk::LoggerFactory& factory = as_logger(self)->state.factory;
        configure_factory(factory, level, pattern.get(), handlers.get(), color_scheme.get());
        auto logger = std::make_shared<BackgroundSpdLogger>(std::string(glue::utf8_of(name.get())),
                                                            factory.build_sinks(), queue_size, policy);
        logger->set_level(factory.level());
        adopt_logger(self, std::move(logger), set_default, intercept);
    }

    // Besides the level methods: flush, flush_on, bind, which returns a new object of the same
    // type through bound_logger, and methods that refuse pickling.
    static constexpr auto methods = with_level_methods<BackgroundLoggerTarget>(
        logger_flush_method, logger_flush_on_method,
        bind_method<bound_logger>("BackgroundLogger.bind(self, **fields) -> BackgroundLogger"),
        glue::refuse_reduce_method, glue::refuse_setstate_method);

    static constexpr auto properties = glue::properties(
        PyGetSetDef{"dropped", get_dropped, nullptr, "dropped: int", nullptr});
};

}  // namespace

// The class derives from the module's Logger type; holding the new type in module state lets
// BackgroundLoggerTarget::type() find it.
void add_background_logger_class(PyObject* module) {
    ModuleState& state = module_state();
    state.background_logger.hold(glue::add_class<BackgroundLoggerClass>(module, state.logger.get()));
}

}  // namespace pontil
