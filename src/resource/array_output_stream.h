// An output stream that builds bytes in memory: a growable byte array on the given allocator, with the 32 KiB
// staging buffer inside the object, so building a blob does not allocate per write. Seeking back and writing
// overwrites bytes in place; the array never shrinks, and a seek past the end leaves zero bytes in the gap.
// One thread at a time. The array's allocator failing ends the process (as every Array does); a blob that would
// pass 4 GiB sets the error flag and keeps the bytes it had.
#pragma once

#include "foundation/array.h"
#include "resource/output_stream.h"

namespace ironfern {

class ArrayOutputStream : public OutputStream {
public:
    explicit ArrayOutputStream(Allocator &allocator);
    ~ArrayOutputStream() override;

    void write(const void *data, u32 n) override;
    void seek(u64 position) override;
    void flush() override;

    // Flushes, then copies every byte written so far (data_size() bytes) to destination.
    void copy_data(void *destination);
    // Flushes, then answers the number of bytes written so far.
    u32 data_size();

private:
    void store(const void *data, u32 n);

    Array<u8> m_bytes;
    alignas(16) u8 m_staging[STAGING_SIZE];
};

} // namespace ironfern
