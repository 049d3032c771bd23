// The CPython glue layer of tarsk's extension modules, header-only.
#pragma once

#include "args.hpp"
#include "capsule.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "module.hpp"
#include "ref.hpp"
#include "type.hpp"
