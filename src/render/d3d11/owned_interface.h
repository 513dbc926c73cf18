// The holder of one Direct3D or DXGI interface pointer with a flag saying whether the holder owns a reference:
// an owned interface is released when the holder lets it go (reset, another value, destruction). A fresh holder is
// {null, owned}. Taking another holder's value moves the pointer and the flag and clears the source's flag, so one
// reference is never released twice. Not copyable; one thread at a time, like the interface it holds.
//   OwnedInterface<ID3D11Buffer> buffer;
//   device->CreateBuffer(&desc, nullptr, buffer.out());   // released when `buffer` goes
#pragma once

#include <utility>

namespace ironfern {

template <class T> class OwnedInterface {
public:
    OwnedInterface() = default;
    explicit OwnedInterface(T *pointer, bool owned = true) : m_pointer(pointer), m_owned(owned) {}
    OwnedInterface(OwnedInterface &&other) noexcept : m_pointer(other.m_pointer), m_owned(other.m_owned)
    {
        other.m_owned = false;
    }
    OwnedInterface(const OwnedInterface &) = delete;
    OwnedInterface &operator=(const OwnedInterface &) = delete;
    ~OwnedInterface() { release_owned(); }

    OwnedInterface &operator=(OwnedInterface &&other) noexcept
    {
        if (&other != this) {
            take(other.m_pointer, other.m_owned);
            other.m_owned = false;
        }
        return *this;
    }

    // Holds `pointer`, owned or not; what was held before is released when owned.
    void assign(T *pointer, bool owned = true) { take(pointer, owned); }

    // Releases an owned interface; leaves {null, owned}.
    void reset()
    {
        release_owned();
        m_pointer = nullptr;
        m_owned = true;
    }

    // Hands the reference to the caller: the pointer stays readable here but is no longer released by this holder.
    T *detach()
    {
        m_owned = false;
        return m_pointer;
    }

    // For creation calls that write an interface with a new reference: releases what is held and answers the slot.
    T **out()
    {
        reset();
        return &m_pointer;
    }

    T *get() const { return m_pointer; }
    T *operator->() const { return m_pointer; }
    explicit operator bool() const { return m_pointer != nullptr; }
    bool owned() const { return m_owned; }

private:
    void take(T *pointer, bool owned)
    {
        if (pointer == m_pointer) {
            // Two references to one object: keep one, so neither leaks and the object stays alive while held.
            if (m_owned && owned && pointer)
                pointer->Release();
            m_owned = m_owned || owned;
            return;
        }
        release_owned();
        m_pointer = pointer;
        m_owned = owned;
    }

    void release_owned()
    {
        if (m_owned && m_pointer)
            m_pointer->Release();
    }

    T *m_pointer = nullptr;
    bool m_owned = true;
};

} // namespace ironfern
