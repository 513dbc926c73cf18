// The foundation of the PhysX-shaped layer: where its memory comes from and where its problems are reported. One
// foundation lives at a time in a process (a second PxCreateFoundation while one lives reports eINVALID_OPERATION to
// the callback it was given and answers null). Every report of the layer, from the Bullet side and from the checks
// of call arguments (eINVALID_PARAMETER, eINVALID_OPERATION), goes to the foundation's error callback with a message,
// the source file and line. The callbacks may be called from any thread that calls into the layer.
#pragma once

#include "platform/physx/px_types.h"

#include <cstddef>

namespace ironfern {

struct PxErrorCode {
    enum Enum : PxI32 {
        eNO_ERROR = 0,
        eDEBUG_INFO = 1,
        eDEBUG_WARNING = 2,
        eINVALID_PARAMETER = 4,
        eINVALID_OPERATION = 8,
        eOUT_OF_MEMORY = 16,
        eINTERNAL_ERROR = 32,
        eABORT = 64,
        ePERF_WARNING = 128,
        eMASK_ALL = -1,
    };
};

class PxAllocatorCallback {
public:
    virtual ~PxAllocatorCallback() = default;
    // Blocks must be 16-byte aligned. type_name, file and line describe the request and may be ignored.
    virtual void *allocate(std::size_t size, const char *type_name, const char *file, int line) = 0;
    virtual void deallocate(void *ptr) = 0;
};

class PxErrorCallback {
public:
    virtual ~PxErrorCallback() = default;
    virtual void reportError(PxErrorCode::Enum code, const char *message, const char *file, int line) = 0;
};

class PxFoundation {
public:
    virtual void release() = 0;
    virtual PxErrorCallback &getErrorCallback() = 0;
    virtual PxAllocatorCallback &getAllocatorCallback() = 0;

protected:
    virtual ~PxFoundation() = default;
};

// Null when version is not PX_PHYSICS_VERSION or a foundation already lives (both reported to error_callback).
PxFoundation *PxCreateFoundation(PxU32 version, PxAllocatorCallback &allocator, PxErrorCallback &error_callback);
// The living foundation, or null.
PxFoundation *PxGetFoundation();

} // namespace ironfern
