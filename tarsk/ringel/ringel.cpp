// The shell of tarsk.ringel.ringel: it only readies the class SPSCQueue.
#include "spsc_queue_type.hpp"

#include <glue/module.hpp>
#include <tarsk/ringel.hpp>

namespace ringel {
namespace {

glue::ModuleShell shell{"ringel", tarsk::ringel::module_name};

void exec_ringel(PyObject* module) { add_spsc_queue(module); }

}  // namespace
}  // namespace ringel

PyMODINIT_FUNC PyInit_ringel() {
    return glue::ModuleDefinition<ringel::shell, ringel::exec_ringel>::init();
}
