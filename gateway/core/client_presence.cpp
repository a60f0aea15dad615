/*
 * Keeps a per-thread chain of presence checks linked through outer_, so scopes must end in reverse
 * order, on the thread that created them.
 */
#include "core/client_presence.h"

namespace tarnel {
namespace {
thread_local ClientPresenceScope* current = nullptr;
}  // namespace

ClientPresenceScope::ClientPresenceScope(transport::FunctionRef<bool()> stillWaiting)
    : check_(stillWaiting), outer_(current) {
    current = this;
}

ClientPresenceScope::~ClientPresenceScope() { current = outer_; }

bool clientStillWaiting() {
    return current == nullptr || current->stillWaiting();
}

}  // namespace tarnel
