#include "record_extras.hpp"

namespace pontil::json {
namespace {

thread_local const RecordExtras* current = nullptr;

}  // namespace

const RecordExtras* current_record_extras() { return current; }

// A record without extras touches no thread-local storage.
ExtrasInScope::ExtrasInScope(const RecordExtras* extras) : previous_(nullptr), active_(extras != nullptr) {
    if (!active_) return;
    previous_ = current;
    current = extras;
}

ExtrasInScope::~ExtrasInScope() {
    if (active_) current = previous_;
}

}  // namespace pontil::json
