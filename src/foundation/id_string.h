// Hashed identifiers of names. IdString64 is MurmurHash64A (seed 0) of a name's bytes without a terminator;
// IdString32 is its upper half, which is also what identifier-keyed hash maps bucket on. Both are plain values,
// built without allocation and callable from any thread.
//
// format_id64/format_id32 print an id for messages: the name's text when it is stored (id_string_names.h), else
// "#ID[<hex>]", written into two 200-byte rings of the calling thread: a text stays valid until that thread's ring
// comes round (eight more 64-bit texts, thirteen more 32-bit texts), so use it at once. Other threads' printing
// never touches it.
#pragma once

#include "foundation/types.h"

namespace ironfern {

struct IdString64 {
    u64 id = 0;

    constexpr IdString64() = default;
    // Hash of the text's characters up to the NUL; null hashes as the empty text.
    explicit IdString64(const char *text);
    static IdString64 from_data(u32 length, const void *bytes);
    // An identifier already hashed (read from data, passed by a script).
    static constexpr IdString64 from_id(u64 id)
    {
        IdString64 r;
        r.id = id;
        return r;
    }
    bool operator==(const IdString64 &) const = default;
};

struct IdString32 {
    u32 id = 0;

    constexpr IdString32() = default;
    explicit IdString32(const char *text);
    static IdString32 from_data(u32 length, const void *bytes);
    static constexpr IdString32 from_id(u32 id)
    {
        IdString32 r;
        r.id = id;
        return r;
    }
    bool operator==(const IdString32 &) const = default;
};

const char *format_id64(IdString64 id);
const char *format_id32(IdString32 id);

// A 16-character text whose IdString64 is the identifier: "#IDPRE_" plus one character from '!' to '~', then the
// eight bytes hash_combine_64 gives, chosen so that none of them is zero. text[16..23] are zero.
struct IdKeyString {
    char text[24];
};

IdKeyString id64_key_string(IdString64 id);
// The same for the 64-bit value with the 32-bit identifier in its upper half, so IdString32 of the text is id.
IdKeyString id32_key_string(IdString32 id);

} // namespace ironfern
