// Byte streams the layer reads cooked meshes from and writers write them to. PxDefaultMemoryInputData reads a
// caller-owned buffer of known length (reads past its end answer fewer bytes); PxDefaultMemoryOutputStream collects
// bytes in memory. Readers never trust a count from the bytes: a short read is a truncated input.
#pragma once

#include "platform/physx/px_types.h"

#include <vector>

namespace ironfern {

class PxInputStream {
public:
    virtual ~PxInputStream() = default;
    // Copies up to count bytes to dest; answers how many were copied (fewer only at the end of the data).
    virtual PxU32 read(void *dest, PxU32 count) = 0;
};

class PxOutputStream {
public:
    virtual ~PxOutputStream() = default;
    // Answers how many bytes were written.
    virtual PxU32 write(const void *src, PxU32 count) = 0;
};

class PxDefaultMemoryInputData final : public PxInputStream {
public:
    PxDefaultMemoryInputData(const void *data, PxU32 length);
    PxU32 read(void *dest, PxU32 count) override;
    PxU32 getLength() const { return m_length; }
    PxU32 tell() const { return m_cursor; }
    void seek(PxU32 offset) { m_cursor = offset < m_length ? offset : m_length; }

private:
    const PxU8 *m_data;
    PxU32 m_length;
    PxU32 m_cursor = 0;
};

class PxDefaultMemoryOutputStream final : public PxOutputStream {
public:
    PxU32 write(const void *src, PxU32 count) override;
    const PxU8 *getData() const { return m_bytes.data(); }
    PxU32 getSize() const { return static_cast<PxU32>(m_bytes.size()); }

private:
    std::vector<PxU8> m_bytes;
};

} // namespace ironfern
