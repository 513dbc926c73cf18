// Reporting and memory inside the layer (not for callers outside src/platform/physx/). px_report formats a message
// and hands it to the living foundation's error callback (nothing happens without a foundation). px_new/px_delete
// make the layer's objects from the foundation's allocator callback, falling back to the heap without one.
#pragma once

#include "platform/physx/px_foundation.h"

#include <new>
#include <utility>

namespace ironfern::px_detail {

void report(PxErrorCode::Enum code, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

void *allocate(std::size_t size, const char *type_name);
void deallocate(void *block);

template <typename T, typename... Args> T *px_new(const char *type_name, Args &&...args)
{
    void *block = allocate(sizeof(T), type_name);
    if (!block) {
        return nullptr;
    }
    return new (block) T(std::forward<Args>(args)...);
}

template <typename T> void px_delete(T *object)
{
    if (object) {
        object->~T();
        deallocate(object);
    }
}

} // namespace ironfern::px_detail

#define PX_REPORT(code, ...) ::ironfern::px_detail::report((code), __FILE__, __LINE__, __VA_ARGS__)
