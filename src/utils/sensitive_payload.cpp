/*
 * Keeps a per-thread flag that nested scopes can raise but not lower; each destructor restores the
 * value its constructor found.
 */
#include "utils/sensitive_payload.hpp"

namespace talu7 {

namespace {
thread_local bool sensitive = false;
}  // namespace

bool payload_is_sensitive() {
    return sensitive;
}

SensitivePayloadScope::SensitivePayloadScope(bool mark) : previous_(sensitive) {
    sensitive = previous_ || mark;
}

SensitivePayloadScope::~SensitivePayloadScope() {
    sensitive = previous_;
}

}  // namespace talu7
