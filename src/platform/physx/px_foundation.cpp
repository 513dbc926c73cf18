/*
 * Keeps the one foundation behind a file-level pointer and sends the layer's memory requests and
 * reports through the two callbacks it refers to. Creating it also hooks Bullet's allocator, and
 * releasing it unhooks Bullet before the foundation's own block goes back. While no foundation
 * lives, reports are dropped and memory comes from the C heap, so a block has to be freed in the
 * same state in which it was allocated.
 */
#include "platform/physx/px_foundation.h"

#include "platform/physx/px_report_internal.h"

#include <LinearMath/btAlignedAllocator.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace ironfern {

namespace {

class FoundationImpl;
FoundationImpl *g_foundation = nullptr;

// Bullet's own blocks go through the foundation's allocator too, so the engine sees all physics memory.
void *bullet_allocate(std::size_t size)
{
    return px_detail::allocate(size, "bullet");
}
void bullet_free(void *block)
{
    px_detail::deallocate(block);
}

class FoundationImpl final : public PxFoundation {
public:
    FoundationImpl(PxAllocatorCallback &allocator, PxErrorCallback &errors) : m_allocator(allocator), m_errors(errors)
    {}
    void release() override;
    PxErrorCallback &getErrorCallback() override { return m_errors; }
    PxAllocatorCallback &getAllocatorCallback() override { return m_allocator; }

private:
    PxAllocatorCallback &m_allocator;
    PxErrorCallback &m_errors;
};

void FoundationImpl::release()
{
    // Null arguments put Bullet back on its default allocation functions, so its later blocks no
    // longer pass through the callback.
    btAlignedAllocSetCustom(nullptr, nullptr);
    g_foundation = nullptr;
    // Copied out first, because the destructor ends the life of the member that the final
    // deallocate call needs.
    PxAllocatorCallback &allocator = m_allocator;
    this->~FoundationImpl();
    allocator.deallocate(this);
}

} // namespace

PxFoundation *PxCreateFoundation(PxU32 version, PxAllocatorCallback &allocator, PxErrorCallback &error_callback)
{
    if (version != PX_PHYSICS_VERSION) {
        error_callback.reportError(PxErrorCode::eINVALID_PARAMETER, "PxCreateFoundation: version mismatch", __FILE__,
                                   __LINE__);
        return nullptr;
    }
    if (g_foundation) {
        error_callback.reportError(PxErrorCode::eINVALID_OPERATION, "PxCreateFoundation: a foundation already exists",
                                   __FILE__, __LINE__);
        return nullptr;
    }
    void *block = allocator.allocate(sizeof(FoundationImpl), "PxFoundation", __FILE__, __LINE__);
    if (!block) {
        error_callback.reportError(PxErrorCode::eOUT_OF_MEMORY, "PxCreateFoundation: out of memory", __FILE__,
                                   __LINE__);
        return nullptr;
    }
    g_foundation = new (block) FoundationImpl(allocator, error_callback);
    // Installed only once g_foundation is set, since bullet_allocate finds the callback through
    // it.
    btAlignedAllocSetCustom(bullet_allocate, bullet_free);
    return g_foundation;
}

PxFoundation *PxGetFoundation()
{
    return g_foundation;
}

namespace px_detail {

void report(PxErrorCode::Enum code, const char *file, int line, const char *format, ...)
{
    if (!g_foundation) {
        return;
    }
    // vsnprintf cuts a longer text to 511 characters and still terminates it.
    char message[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    g_foundation->getErrorCallback().reportError(code, message, file, line);
}

void *allocate(std::size_t size, const char *type_name)
{
    if (!g_foundation) {
        // aligned_alloc wants a multiple of the alignment, so 20 bytes become 32 and 16 stay 16.
        return std::aligned_alloc(16, (size + 15) & ~std::size_t(15));
    }
    return g_foundation->getAllocatorCallback().allocate(size, type_name, __FILE__, __LINE__);
}

void deallocate(void *block)
{
    if (!block) {
        return;
    }
    if (!g_foundation) {
        std::free(block);
        return;
    }
    g_foundation->getAllocatorCallback().deallocate(block);
}

} // namespace px_detail

} // namespace ironfern
