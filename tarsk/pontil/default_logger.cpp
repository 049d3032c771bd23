// `DefaultLogger`: owns nothing and writes through the registry's default
// logger of the moment, so it follows later `set_default` registrations.
#include "logger.hpp"

#include "bound_fields.hpp"
#include "flushing.hpp"
#include "level_methods.hpp"
#include "module_state.hpp"
#include "pickling.hpp"

#include <glue/class.hpp>
#include <tarsk/pontil.hpp>

namespace pontil {
namespace {

using tarsk::pontil::DefaultLoggerTable;

struct DefaultLoggerTarget {
    static PyTypeObject* type() { return module_state().default_logger.get(); }
    static std::shared_ptr<spdlog::logger> logger(PyObject*) { return tarsk::LoggerRegistry::get_logger(std::string(), true); }
    static const std::string& bound_fields(PyObject* self) {
        return reinterpret_cast<tarsk::pontil::DefaultLoggerObject*>(self)->state.bound.json;
    }
};

constexpr DefaultLoggerTable default_logger_table = {
    level_entry<DefaultLoggerTarget, 0>, level_entry<DefaultLoggerTarget, 1>,
    level_entry<DefaultLoggerTarget, 2>, level_entry<DefaultLoggerTarget, 3>,
    level_entry<DefaultLoggerTarget, 4>, level_entry<DefaultLoggerTarget, 5>,
};

// A DefaultLogger pickles as the configuration-free object it is; one with
// bound fields would lose them, so it refuses.
glue::Ref reduce_unbound(PyObject* self) {
    if (!DefaultLoggerTarget::bound_fields(self).empty())
        glue::raise(PyExc_TypeError, "cannot pickle a DefaultLogger with bound fields");
    return reduce(Picklable::default_logger, self);
}

// Construction accepts and ignores any arguments: a DefaultLogger has nothing
// to configure.
struct DefaultLoggerClass {
    using Object = tarsk::pontil::DefaultLoggerObject;
    static constexpr const char* name = "tarsk.pontil.pontil.DefaultLogger";
    static constexpr unsigned flags = Py_TPFLAGS_BASETYPE;
    static constexpr const DefaultLoggerTable& table = default_logger_table;
    static constexpr const char* table_name = tarsk::pontil::default_logger_table_name;

    static constexpr auto methods = with_level_methods<DefaultLoggerTarget>(
        default_logger_flush_method, default_logger_flush_on_method,
        bind_method<bound_default_logger>("DefaultLogger.bind(self, **fields) -> DefaultLogger"),
        glue::method<reduce_unbound>("__reduce__", glue::undocumented), setstate_method<Picklable::default_logger>());
};

}  // namespace

void add_default_logger_class(PyObject* module) {
    module_state().default_logger.hold(glue::add_class<DefaultLoggerClass>(module));
}

}  // namespace pontil
