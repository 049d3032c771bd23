// Interned names for attribute and global look-ups, made on first use and
// kept for the life of the process (modules live in one interpreter per
// process). Use them with the interpreter lock held.
//
//   glue::Name call_soon{"call_soon"};
//   glue::getattr(loop, call_soon.get());
#pragma once

#include "ref.hpp"

namespace glue {

class Name {
public:
    constexpr explicit Name(const char* text) : text_(text) {}
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;

    PyObject* get() {
        if (object_ == nullptr) object_ = check(PyUnicode_InternFromString(text_)).release();
        return object_;
    }

private:
    const char* text_;
    PyObject* object_ = nullptr;
};

}  // namespace glue
