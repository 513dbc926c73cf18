// A bounded little-endian cursor over bytes a caller was given (shader byte code is game data): every take checks
// what is left first and fails without moving. Any thread; it holds no state of its own beyond its two words.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ironfern {

struct ByteCursor {
    const std::uint8_t *at;
    std::size_t left;

    bool take(std::size_t count, const std::uint8_t **out)
    {
        if (count > left)
            return false;
        *out = at;
        at += count;
        left -= count;
        return true;
    }
    bool u8(std::uint8_t *out)
    {
        const std::uint8_t *p;
        if (!take(1, &p))
            return false;
        *out = p[0];
        return true;
    }
    bool u16(std::uint16_t *out)
    {
        const std::uint8_t *p;
        if (!take(2, &p))
            return false;
        *out = std::uint16_t(p[0] | (p[1] << 8));
        return true;
    }
    bool u32(std::uint32_t *out)
    {
        const std::uint8_t *p;
        if (!take(4, &p))
            return false;
        *out = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
        return true;
    }
};

} // namespace ironfern
