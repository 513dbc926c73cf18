// A counted reference to a heap object, the way streams travel between owners. The object and a separately
// allocated u32 count come from one Allocator; copying a reference counts up, and dropping the last one runs the
// release callback (if any) with its user data, destroys the object through its (virtual) destructor and frees the
// object and the count to that allocator. An empty reference holds nothing.
// The count is a plain integer: references to one object are taken and dropped on one thread at a time, or under
// the owner's lock. adopt fails only when the count cannot be allocated; it then destroys the object and answers
// an empty reference. detach hands the object of a sole reference back to a raw owner (the file queue keeps opened
// streams that way until they are taken).
#pragma once

#include "foundation/allocator.h"

namespace ironfern {

template <class T> class SharedRef {
public:
    using ReleaseCallback = void (*)(void *user);

    SharedRef() = default;
    ~SharedRef() { reset(); }

    SharedRef(const SharedRef &other)
        : m_object(other.m_object), m_allocator(other.m_allocator), m_count(other.m_count), m_release(other.m_release),
          m_user(other.m_user)
    {
        if (m_count)
            ++*m_count;
    }

    SharedRef(SharedRef &&other) noexcept
        : m_object(other.m_object), m_allocator(other.m_allocator), m_count(other.m_count), m_release(other.m_release),
          m_user(other.m_user)
    {
        other.forget();
    }

    SharedRef &operator=(const SharedRef &other)
    {
        if (this != &other) {
            SharedRef copy(other);
            swap(copy);
        }
        return *this;
    }

    SharedRef &operator=(SharedRef &&other) noexcept
    {
        if (this != &other) {
            reset();
            swap(other);
        }
        return *this;
    }

    // Takes ownership of object, which was allocated from allocator (Allocator::make_new), with a count of 1.
    static SharedRef adopt(T *object, Allocator &allocator, ReleaseCallback release = nullptr, void *user = nullptr)
    {
        SharedRef ref;
        if (!object)
            return ref;
        MemoryBlock block = allocator.allocate(sizeof(u32), alignof(u32));
        if (!block.pointer) {
            allocator.make_delete(object);
            return ref;
        }
        ref.m_object = object;
        ref.m_allocator = &allocator;
        ref.m_count = static_cast<u32 *>(block.pointer);
        *ref.m_count = 1;
        ref.m_release = release;
        ref.m_user = user;
        return ref;
    }

    void reset()
    {
        if (!m_count)
            return;
        if (--*m_count == 0) {
            T *object = m_object;
            Allocator *allocator = m_allocator;
            u32 *count = m_count;
            if (m_release)
                m_release(m_user);
            allocator->make_delete(object);
            allocator->deallocate(count);
        }
        forget();
    }

    // Gives up the object of the only reference without destroying it: the count cell is freed, the release
    // callback is dropped unrun, the reference becomes empty and the caller owns the object (allocated from
    // allocator()). A shared object cannot be given up: null, and the reference stays as it was.
    T *detach()
    {
        if (!m_count || *m_count != 1)
            return nullptr;
        T *object = m_object;
        m_allocator->deallocate(m_count);
        forget();
        return object;
    }

    void swap(SharedRef &other)
    {
        SharedRef tmp;
        tmp.take(*this);
        take(other);
        other.take(tmp);
    }

    T *get() const { return m_object; }
    T *operator->() const { return m_object; }
    T &operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    u32 use_count() const { return m_count ? *m_count : 0; }
    Allocator *allocator() const { return m_allocator; }

private:
    void forget()
    {
        m_object = nullptr;
        m_allocator = nullptr;
        m_count = nullptr;
        m_release = nullptr;
        m_user = nullptr;
    }

    void take(SharedRef &other)
    {
        m_object = other.m_object;
        m_allocator = other.m_allocator;
        m_count = other.m_count;
        m_release = other.m_release;
        m_user = other.m_user;
        other.forget();
    }

    T *m_object = nullptr;
    Allocator *m_allocator = nullptr;
    u32 *m_count = nullptr;
    ReleaseCallback m_release = nullptr;
    void *m_user = nullptr;
};

} // namespace ironfern
