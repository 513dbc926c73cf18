// UTF-8 texts to 16-bit wide texts (UTF-16 units as char16_t, for interfaces that take 16-bit text), and
// the UTF-8 encoding of one code point. Decoding is lenient: continuation bytes are not checked, a 4-byte
// character keeps only the low 16 bits of its code point (no surrogate pairs), and a byte that cannot start a
// character or a character cut short by the terminator gives one U+FFFD unit. Nothing is read past the terminator.
// Pure functions: any thread.
#pragma once

#include "foundation/array.h"

namespace ironfern {

// The unit given for a byte that cannot start a character or a character cut by the end of the text.
inline constexpr char16_t UTF8_REPLACEMENT_UNIT = 0xfffd;

// Units that utf8_decode writes for text, its terminating 0 included (1 for the empty text).
u32 utf8_wide_length(const char *text);
// Decodes text into destination, which holds utf8_wide_length(text) units; ends with a 0 unit.
void utf8_decode(const char *text, char16_t *destination);
// out becomes the decoded text; its size counts the units with the terminating 0.
void utf8_to_wide(const char *text, Array<char16_t> &out);
// Writes code_point in 1 to 4 bytes (surrogates encoded like any 3-byte value) and answers the byte after the
// last one written; nothing is written above 0x10FFFF.
char *utf8_encode(u32 code_point, char *buffer);

} // namespace ironfern
