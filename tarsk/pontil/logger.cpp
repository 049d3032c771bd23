// `Logger`: one spdlog logger built by the core library from a list of
// handler configurations, written to through the six level methods.
#include "logger.hpp"

#include "bound_fields.hpp"
#include "flushing.hpp"
#include "level_methods.hpp"
#include "logger_construction.hpp"
#include "module_state.hpp"

#include <glue/class.hpp>
#include <glue/type.hpp>
#include <tarsk/pontil.hpp>

#include <string>

namespace pontil {
namespace {

using tarsk::pontil::LoggerObject;
using tarsk::pontil::LoggerTable;

// ---- level methods and operation table ----

struct LoggerTarget : LoggerInstance {
    static PyTypeObject* type() { return module_state().logger.get(); }
};

constexpr LoggerTable logger_table = {
    get_spd_logger,
    level_entry<LoggerTarget, 0>,
    level_entry<LoggerTarget, 1>,
    level_entry<LoggerTarget, 2>,
    level_entry<LoggerTarget, 3>,
    level_entry<LoggerTarget, 4>,
    level_entry<LoggerTarget, 5>,
};

// ---- the class ----

struct LoggerClass {
    using Object = LoggerObject;
    static constexpr const char* name = "tarsk.pontil.pontil.Logger";
    static constexpr unsigned flags = Py_TPFLAGS_BASETYPE;
    static constexpr const LoggerTable& table = logger_table;
    static constexpr const char* table_name = tarsk::pontil::logger_table_name;

    static constexpr auto new_signature = logger_signature();

    // The whole construction happens here, so no Logger exists without its logger.
    static void construct(PyObject* self, glue::Ref name, int level, glue::Ref pattern, glue::Ref handlers,
                          glue::Ref color_scheme, bool set_default, bool intercept) {
        tarsk::LoggerFactory& factory = as_logger(self)->state.factory;
        configure_factory(factory, level, pattern.get(), handlers.get(), color_scheme.get());
        adopt_logger(self, factory.build(std::string(glue::utf8_of(name.get())), false), set_default, intercept);
    }

    static constexpr auto methods = with_level_methods<LoggerTarget>(
        logger_flush_method, logger_flush_on_method, bind_method<bound_logger>("Logger.bind(self, **fields) -> Logger"),
        glue::refuse_reduce_method, glue::refuse_setstate_method);
};

}  // namespace

void add_logger_class(PyObject* module) {
    ModuleState& state = module_state();
    state.default_handlers.hold(glue::check(PyList_New(0)));
    state.logger.hold(glue::add_class<LoggerClass>(module));
}

}  // namespace pontil
