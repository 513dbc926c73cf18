// Where the simulation library's reports go: the engine's log, category "Physx", formatted "PhysX: <message> <file>
// <line>", after a filter that keeps only the reports the engine wants to see (the rest are dropped without a
// trace). Called from the library's dispatcher threads as well as the main thread: it keeps no state.
#pragma once

#include "platform/physx/px_foundation.h"

namespace ironfern {

class PhysXErrorCallback final : public PxErrorCallback {
public:
    void reportError(PxErrorCode::Enum code, const char *message, const char *file, int line) override;
};

} // namespace ironfern
