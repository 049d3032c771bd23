// Handler configurations: small objects of plain values, one per output of a
// Logger (stdout, stderr, the console split between both, a file, a rotated
// file, a daily file, a syslog collector), and ColorScheme, one colour per level. They open nothing themselves;
// the Logger constructor reads them when it builds its logger.
#pragma once

#include <glue/ref.hpp>

namespace pontil {

// Creates the ten classes, binds them in the module and holds them in the
// module state.
void add_handler_classes(PyObject* module);

// The colour codes of a ColorScheme, one per level (-1 keeps the default).
struct ColorSchemeFields {
    int trace_color = 0;
    int debug_color = 0;
    int info_color = 0;
    int warn_color = 0;
    int error_color = 0;
    int critical_color = 0;
};

// A configuration instance: the object header, then the class's fields.
// A derived class's fields start with its base's, so a base pointer reads
// the base part of any derived instance.
template <class Fields>
struct ConfigObject {
    PyObject_HEAD
    Fields state;
};

using ColorSchemeObject = ConfigObject<ColorSchemeFields>;

// The stored colours of `scheme`, an instance of ColorScheme or a subclass.
inline const ColorSchemeFields& color_scheme_fields(PyObject* scheme) {
    return reinterpret_cast<ColorSchemeObject*>(scheme)->state;
}

}  // namespace pontil
