// Objects a module makes or imports once and keeps for the life of the
// process (its classes, an imported class, a shared default value). A
// signature may keep the address of the slot, which never moves.
//
//   glue::Held<PyTypeObject> slot_queue;
//   slot_queue.hold(imported_class);                        // takes its own reference
//   glue::arg<glue::InstanceOf>("queue", glue::ObjectDefault::none(),
//                               glue::InstanceOf{slot_queue.slot(), "SPSCQueue"});
#pragma once

#include "ref.hpp"

namespace glue {

// A strong reference held for the life of the process. It is never
// released: static objects outlive the interpreter.
template <class T>
class Held {
public:
    T* get() const { return object_; }
    constexpr T* const* slot() const { return &object_; }

    // Holds `object` (a borrowed reference) and returns it. What was held
    // before is dropped, once the new object is in: an import that failed
    // makes everything anew when it is tried again.
    T* hold(T* object) { return hold(Ref::borrow(reinterpret_cast<PyObject*>(object))); }

    // Holds the reference `object` owns.
    T* hold(Ref object) {
        Ref previous = Ref::steal(reinterpret_cast<PyObject*>(object_));
        object_ = reinterpret_cast<T*>(object.release());
        return object_;
    }

private:
    T* object_ = nullptr;
};

}  // namespace glue
