// The CPython glue layer of tarsk's extension modules, header-only. Start
// with ref.hpp (owned references), errors.hpp (the exception boundary),
// args.hpp and methods.hpp (declared signatures and methods), then
// class.hpp (declared classes) and module.hpp (module shells).
#pragma once

#include "args.hpp"
#include "capsule.hpp"
#include "class.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "fields.hpp"
#include "held.hpp"
#include "methods.hpp"
#include "module.hpp"
#include "names.hpp"
#include "pickling.hpp"
#include "ref.hpp"
#include "type.hpp"
