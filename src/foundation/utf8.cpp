#include "foundation/utf8.h"

namespace ironfern {

namespace utf8_detail {

// Decodes the character at p into out_unit and answers the bytes it took (at least 1). The length walk and the
// decoder both go through here, so they always agree on the number of units.
u32 decode_one(const unsigned char *p, char16_t &out_unit)
{
    const unsigned char b0 = p[0];
    u32 length;
    u32 code;
    if (b0 < 0x80) {
        out_unit = b0;
        return 1;
    } else if ((b0 & 0xe0) == 0xc0) {
        length = 2;
        code = b0 & 0x1f;
    } else if ((b0 & 0xf0) == 0xe0) {
        length = 3;
        code = b0 & 0x0f;
    } else if ((b0 & 0xf8) == 0xf0) {
        length = 4;
        code = b0 & 0x07;
    } else {
        // A continuation byte or 11111xxx: no character starts here.
        out_unit = UTF8_REPLACEMENT_UNIT;
        return 1;
    }
    for (u32 i = 1; i < length; ++i) {
        if (p[i] == 0) {
            // The terminator cut the character: consume what is there and stop in front of the NUL.
            out_unit = UTF8_REPLACEMENT_UNIT;
            return i;
        }
        code = (code << 6) | (p[i] & 0x3f);
    }
    out_unit = char16_t(code & 0xffff);
    return length;
}

} // namespace utf8_detail

u32 utf8_wide_length(const char *text)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    u32 units = 0;
    char16_t unit;
    while (*p) {
        p += utf8_detail::decode_one(p, unit);
        ++units;
    }
    return units + 1;
}

void utf8_decode(const char *text, char16_t *destination)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p)
        p += utf8_detail::decode_one(p, *destination++);
    *destination = 0;
}

void utf8_to_wide(const char *text, Array<char16_t> &out)
{
    out.resize(utf8_wide_length(text));
    utf8_decode(text, out.data());
}

char *utf8_encode(u32 code_point, char *buffer)
{
    unsigned char *b = reinterpret_cast<unsigned char *>(buffer);
    if (code_point < 0x80) {
        *b++ = u8(code_point);
    } else if (code_point < 0x800) {
        *b++ = u8(0xc0 | (code_point >> 6));
        *b++ = u8(0x80 | (code_point & 0x3f));
    } else if (code_point < 0x10000) {
        *b++ = u8(0xe0 | (code_point >> 12));
        *b++ = u8(0x80 | ((code_point >> 6) & 0x3f));
        *b++ = u8(0x80 | (code_point & 0x3f));
    } else if (code_point <= 0x10ffff) {
        *b++ = u8(0xf0 | (code_point >> 18));
        *b++ = u8(0x80 | ((code_point >> 12) & 0x3f));
        *b++ = u8(0x80 | ((code_point >> 6) & 0x3f));
        *b++ = u8(0x80 | (code_point & 0x3f));
    }
    return reinterpret_cast<char *>(b);
}

} // namespace ironfern
