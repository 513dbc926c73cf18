#include "resource/output_stream.h"

#include <cstring>

namespace ironfern {

void OutputStream::write(const void *data, u32 n)
{
    const u8 *p = static_cast<const u8 *>(data);
    while (n > 0) {
        if (space() == 0) {
            flush();
            // A stream with no staging left (released by close) cannot take the bytes.
            if (space() == 0) {
                m_failed = true;
                return;
            }
        }
        u32 k = space() < n ? space() : n;
        std::memcpy(m_cursor, p, k);
        m_cursor += k;
        p += k;
        n -= k;
    }
}

bool OutputStream::close()
{
    flush();
    return !m_failed;
}

} // namespace ironfern
