// Config text reader: a single pass of recursive descent over a bounded buffer. Each function answers false after
// recording an error in the parse's own state; nothing unwinds past C++ objects. The only look-back is the second
// read of a quoted string that holds an escape.
//
// Member keys are taken as spans of the text (or of the scratch buffer when escaped), hashed once and copied once.
// Objects at one nesting level mostly repeat the keys of the last one closed there: while they do, each key is
// told by a few word compares against the one before, and the object takes that one's slots.
// The members of an object being read wait on a stack, with a table of slots per nesting level that takes them
// exactly as the object's own table would; when the object closes (or the reading fails inside it) the object takes
// that table and its members in one block of their size. Elements of arrays wait likewise.
//
// Numbers are matched by the grammar (optional '-', 0 or a digit 1-9 and more digits, optional fraction, optional
// exponent) and the matched text is converted correctly rounded and independent of the locale, so a written number
// reads back as the same double: short numbers by Clinger's fast path (an exact integer times or divided by an exact
// power of ten), the others by std::from_chars.
#include "foundation/config_reader.h"

#include "foundation/config_value.h"
#include "foundation/log.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <utility>

namespace ironfern {

namespace config_reader_detail {

// Character classes, one bit each.
constexpr u8 SPACE = 1;   // skipped between tokens: tab, line feed, carriage return, space, comma
constexpr u8 KEY_END = 2; // ends a bare key: tab, line feed, space, ':', '='
constexpr u8 DIGIT = 4;
constexpr u8 HEX = 8;
constexpr u8 QUOTE_STOP = 16; // ends the plain run of a quoted text: '"' and '\\'
constexpr u8 NUL = 32;        // ends a key as stored: lookups stop at the first NUL

constexpr struct CharTable {
    u8 bits[256] = {};
    constexpr CharTable()
    {
        for (unsigned char c : {'\t', '\n', '\r', ' ', ','})
            bits[c] |= SPACE;
        for (unsigned char c : {'\t', '\n', ' ', ':', '='})
            bits[c] |= KEY_END;
        for (int c = '0'; c <= '9'; ++c)
            bits[c] |= DIGIT | HEX;
        for (int c = 'a'; c <= 'f'; ++c)
            bits[c] |= HEX;
        for (int c = 'A'; c <= 'F'; ++c)
            bits[c] |= HEX;
        bits[u8('"')] |= QUOTE_STOP;
        bits[u8('\\')] |= QUOTE_STOP;
        bits[0] |= NUL;
    }
} CHARS;

inline bool has(char c, u8 bits)
{
    return (CHARS.bits[static_cast<unsigned char>(c)] & bits) != 0;
}

// Eight bytes at a time: the bytes of v that are zero have their high bit set in the answer. Bits above the lowest
// zero byte may be set wrongly (a borrow runs on), so only the lowest set bit is to be trusted.
constexpr u64 BYTE_ONES = 0x0101010101010101ull;
constexpr u64 BYTE_HIGHS = 0x8080808080808080ull;

inline u64 zero_bytes(u64 v)
{
    return (v - BYTE_ONES) & ~v & BYTE_HIGHS;
}

// The first '"' or '\' (and the first NUL too when STOP_AT_NUL) from q on, or end.
template <bool STOP_AT_NUL> inline const char *find_quote_stop(const char *q, const char *end)
{
    while (end - q >= 8) {
        u64 w;
        std::memcpy(&w, q, 8);
        u64 found = zero_bytes(w ^ (BYTE_ONES * u8('"'))) | zero_bytes(w ^ (BYTE_ONES * u8('\\')));
        if constexpr (STOP_AT_NUL)
            found |= zero_bytes(w);
        if (found)
            return q + (__builtin_ctzll(found) >> 3);
        q += 8;
    }
    while (q < end && !has(*q, STOP_AT_NUL ? u8(QUOTE_STOP | NUL) : QUOTE_STOP))
        ++q;
    return q;
}

// The first byte from q on that ends a bare key or stops its stored text (tab, line feed, space, ':', '=', NUL), or
// end.
inline const char *find_bare_key_stop(const char *q, const char *end)
{
    while (end - q >= 8) {
        u64 w;
        std::memcpy(&w, q, 8);
        u64 found = zero_bytes(w ^ (BYTE_ONES * u8('\t'))) | zero_bytes(w ^ (BYTE_ONES * u8('\n'))) |
                    zero_bytes(w ^ (BYTE_ONES * u8(' '))) | zero_bytes(w ^ (BYTE_ONES * u8(':'))) |
                    zero_bytes(w ^ (BYTE_ONES * u8('='))) | zero_bytes(w);
        if (found)
            return q + (__builtin_ctzll(found) >> 3);
        q += 8;
    }
    while (q < end && !has(*q, KEY_END | NUL))
        ++q;
    return q;
}

using Entry = ConfigObject::Entry;

// A growing run of records of one size, moved by byte copy when it grows (entries and values are).
struct PendingStack {
    explicit PendingStack(Allocator &a) : allocator(&a) {}
    ~PendingStack() { allocator->deallocate(data); }
    PendingStack(const PendingStack &) = delete;
    PendingStack &operator=(const PendingStack &) = delete;

    // Room for one more record of `size` bytes at the end; answers its offset.
    u64 push(u64 size)
    {
        if (used + size > capacity)
            grow(size);
        u64 at = used;
        used += size;
        return at;
    }

    __attribute__((noinline)) void grow(u64 size)
    {
        u64 n = capacity ? 2 * capacity : 4096;
        while (n < used + size)
            n *= 2;
        MemoryBlock block = allocator->allocate(n, 16);
        if (!block.pointer)
            allocation_failed(*allocator, n, 16);
        if (used)
            std::memcpy(block.pointer, data, used);
        allocator->deallocate(data);
        data = static_cast<char *>(block.pointer);
        capacity = n;
    }

    Allocator *allocator;
    char *data = nullptr;
    u64 used = 0;
    u64 capacity = 0;
};

// A key of the last object closed at some nesting level, kept so that the same key at the cursor is known by three
// masked compares instead of a scan and a hash: its bytes zero-padded to three words, its hash, and how it was
// written (bare, or quoted without escapes).
struct ShapeKey {
    u64 text[3];
    u32 hash;
    u16 length;
    u16 quoted;
};

// Keys longer than a key holds inline, escaped, or cut short by a NUL are not kept; nor more than this many per
// object.
constexpr u32 SHAPE_LIMIT = 128;
// Bytes a key at the cursor is checked against: an opening quote, three words, and the byte after them.
constexpr u64 SHAPE_READ = 1 + sizeof(ShapeKey::text) + 1;

// The bytes of a key of each length within ShapeKey's three words.
constexpr struct KeyMasks {
    u64 words[ConfigKey::INLINE_LENGTH + 1][3] = {};
    constexpr KeyMasks()
    {
        for (u32 length = 0; length <= ConfigKey::INLINE_LENGTH; ++length)
            for (u32 byte = 0; byte < length; ++byte)
                words[length][byte / 8] |= u64(0xff) << (8 * (byte % 8));
    }
} KEY_MASKS;

// The slots of an object being read, at one nesting level: the table an object built member by member would have.
// Objects of one level tend to repeat the keys of the one before, in the same order: while they do, the members
// wait unlinked and the object ends with that object's slots, which the same keys in the same order always give.
// The first key that differs links the waiting members as they would have been linked one by one.
struct PendingTable {
    ConfigSlotTable table;
    u32 room = 0; // slots the block holds
    // The keys of the last object closed at this level, in order, up to the first that could not be kept;
    // `shape_complete` when they were all its keys, and then `shape_table` holds the slots it ended with.
    ShapeKey *shape = nullptr;
    u32 shape_room = 0;
    u32 shape_count = 0;
    ConfigSlotTable shape_table;
    u32 shape_table_room = 0;
    bool shape_complete = false;
    // The members read so far are the shape's first ones and wait unlinked.
    bool following = false;
};

struct Parser {
    Parser(const char *text, u32 length, Allocator &allocator)
        : begin(text), cursor(text), end(text + length), scratch(allocator), entries(allocator), hashes(allocator),
          elements(allocator), tables(allocator)
    {}
    ~Parser()
    {
        for (PendingTable &t : tables) {
            entries.allocator->deallocate(t.table.slots);
            entries.allocator->deallocate(t.shape);
            entries.allocator->deallocate(t.shape_table.slots);
        }
        entries.allocator->deallocate(spare_slots);
    }
    Parser(const Parser &) = delete;
    Parser &operator=(const Parser &) = delete;

    // The character at the cursor; the end reads as NUL.
    char current() const { return cursor < end ? *cursor : '\0'; }

    bool fail(const char *at, const char *format, ...) __attribute__((format(printf, 3, 4)))
    {
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof message, format, args);
        va_end(args);
        error_at = at;
        return false;
    }

    Entry &entry(u64 i) { return reinterpret_cast<Entry *>(entries.data)[i]; }
    const u32 *member_hashes() const { return reinterpret_cast<const u32 *>(hashes.data); }
    u64 entry_count() const { return entries.used / sizeof(Entry); }
    u64 element_count() const { return elements.used / sizeof(ConfigValue); }

    // A cleared table for an object opened at `level`.
    PendingTable &open_table(u32 level)
    {
        while (tables.size() <= level) {
            tables.resize(tables.size() + 1);
            tables.back() = PendingTable{};
        }
        PendingTable &t = tables[level];
        ConfigSlot *slots = t.table.slots;
        t.table = ConfigSlotTable{};
        t.table.slots = slots;
        t.following = true;
        return t;
    }

    // A block of `room` elements of `size` bytes in place of `block`, which held `used` of them (kept).
    void *regrow(void *block, u64 used, u64 room, u64 size)
    {
        u64 bytes = room * size;
        MemoryBlock fresh = entries.allocator->allocate(bytes, 8);
        if (!fresh.pointer)
            allocation_failed(*entries.allocator, bytes, 8);
        if (used)
            std::memcpy(fresh.pointer, block, used * size);
        entries.allocator->deallocate(block);
        return fresh.pointer;
    }

    // Links the first n members of the object whose entries start at `base` into its table, as reading them one by
    // one would have. They are known to be distinct.
    void link_members(PendingTable &t, u64 base, u32 n)
    {
        const u32 *member_hashes = this->member_hashes() + base;
        auto distinct = [](u32) { return false; };
        for (u32 e = 0; e < n; ++e) {
            if (t.table.is_full())
                grow(t, base);
            bool inserted;
            t.table.find_or_link(member_hashes[e], distinct, e, inserted);
        }
    }

    // The member at index n is not the shape's: the members before it are linked and read on as usual, and the
    // shape keeps only its first n keys.
    __attribute__((noinline)) void stop_following(PendingTable &t, u64 base, u32 n)
    {
        t.following = false;
        link_members(t, base, n);
        t.shape_count = n;
        t.shape_complete = false;
    }

    // Keeps a key read at member index n as the shape's key n when the keys before it are kept.
    void keep_key(PendingTable &t, u32 n, const char *key, u32 length, u64 readable, u32 hash, u32 quoted)
    {
        if (n != t.shape_count || n >= SHAPE_LIMIT)
            return;
        if (n == t.shape_room) {
            u32 room = n ? 2 * n : 16;
            t.shape = static_cast<ShapeKey *>(regrow(t.shape, n, room, sizeof(ShapeKey)));
            t.shape_room = room;
        }
        ShapeKey &k = t.shape[n];
        if (readable >= sizeof k.text) {
            std::memcpy(k.text, key, sizeof k.text);
            for (u32 w = 0; w < 3; ++w)
                k.text[w] &= KEY_MASKS.words[length][w];
        } else {
            k.text[0] = k.text[1] = k.text[2] = 0;
            std::memcpy(k.text, key, length);
        }
        k.hash = hash;
        k.length = u16(length);
        k.quoted = u16(quoted);
        t.shape_count = n + 1;
    }

    // The object at this level closed with n members: its table is made ready for adopt, and becomes the shape.
    const ConfigSlotTable &close_table(PendingTable &t, u64 base, u32 n)
    {
        if (t.following) {
            if (n == t.shape_count && t.shape_complete)
                return t.shape_table;
            // A prefix of the shape's keys: the shape becomes that prefix.
            link_members(t, base, n);
            t.shape_count = n;
        }
        t.shape_complete = n == t.shape_count;
        if (t.shape_complete) {
            const u32 slot_count = t.table.slot_count;
            if (slot_count > t.shape_table_room) {
                t.shape_table.slots =
                    static_cast<ConfigSlot *>(regrow(t.shape_table.slots, 0, slot_count, sizeof(ConfigSlot)));
                t.shape_table_room = slot_count;
            }
            ConfigSlot *slots = t.shape_table.slots;
            t.shape_table = t.table;
            t.shape_table.slots = slots;
            if (slot_count)
                std::memcpy(slots, t.table.slots, u64(slot_count) * sizeof(ConfigSlot));
        }
        return t.table;
    }

    // A block of at least n slots, all EMPTY, in place of `spare_slots`.
    ConfigSlot *take_spare_slots(u32 n)
    {
        if (spare_room < n) {
            entries.allocator->deallocate(spare_slots);
            u64 bytes = u64(n) * sizeof(ConfigSlot);
            MemoryBlock block = entries.allocator->allocate(bytes, 8);
            if (!block.pointer)
                allocation_failed(*entries.allocator, bytes, 8);
            spare_slots = static_cast<ConfigSlot *>(block.pointer);
            spare_room = n;
        }
        ConfigSlotTable::clear_slots(spare_slots, n);
        return spare_slots;
    }

    // ConfigObject::grow on a pending table whose entries start at `base`.
    void grow(PendingTable &t, u64 base)
    {
        const u32 *member_hashes = this->member_hashes() + base;
        auto hash_of = [member_hashes](u32 e) { return member_hashes[e]; };
        do {
            u64 buckets = hash_map_detail::grown_bucket_count(t.table.buckets);
            for (;;) {
                u32 spare = hash_map_cellar_size(u32(buckets));
                u64 total = buckets + spare;
                if (total > hash_map_detail::MAX_SLOTS)
                    allocation_failed(*entries.allocator, total * sizeof(ConfigSlot), 8);
                ConfigSlot *to = take_spare_slots(u32(total));
                if (t.table.place(to, u32(buckets), u32(total), spare, hash_of)) {
                    // The old block becomes the spare one.
                    spare_slots = t.table.slots;
                    std::swap(spare_room, t.room);
                    t.table.slots = to;
                    t.table.slot_count = u32(total);
                    t.table.set_buckets(u32(buckets));
                    t.table.spare = spare;
                    t.table.free_head = -1;
                    break;
                }
                buckets = 2 * buckets + 1;
            }
        } while (t.table.is_full());
    }

    const char *begin;
    const char *cursor;
    const char *end;
    // Quoted texts with escapes, rebuilt.
    Array<char> scratch;
    // Members of the objects being read, innermost last, with their key hashes; elements of the arrays being read.
    PendingStack entries;
    PendingStack hashes;
    PendingStack elements;
    Array<PendingTable> tables;
    ConfigSlot *spare_slots = nullptr;
    u32 spare_room = 0;
    u32 depth = 0;
    const char *error_at = nullptr;
    char message[MESSAGE_BUFFER_SIZE];
};

// Sets `value` before it reads anything nested and never touches it afterwards (the caller's records may move).
bool read_value(Parser &p, ConfigValue &value);

// Comments from a '/' at the cursor on, with the whitespace between and after them.
__attribute__((noinline)) bool skip_comments(Parser &p)
{
    for (;;) {
        while (p.cursor < p.end && has(*p.cursor, SPACE))
            ++p.cursor;
        if (p.cursor >= p.end || *p.cursor != '/')
            return true;
        char next = p.cursor + 1 < p.end ? p.cursor[1] : '\0';
        if (next == '/') {
            const char *from = p.cursor + 2;
            const void *line_feed = std::memchr(from, '\n', u64(p.end - from));
            p.cursor = line_feed ? static_cast<const char *>(line_feed) + 1 : p.end;
        } else if (next == '*') {
            // The search starts at the '*' of "/*", so "/*/" is a whole comment. An open comment runs to the end.
            const char *q = p.cursor + 1;
            p.cursor = p.end;
            while (q + 1 < p.end) {
                const void *star = std::memchr(q, '*', u64(p.end - 1 - q));
                if (!star)
                    break;
                q = static_cast<const char *>(star);
                if (q[1] == '/') {
                    p.cursor = q + 2;
                    break;
                }
                ++q;
            }
        } else {
            return p.fail(p.cursor, "Bad comment");
        }
    }
}

inline bool skip(Parser &p)
{
    const char *q = p.cursor;
    while (q < p.end && has(*q, SPACE))
        ++q;
    p.cursor = q;
    if (q >= p.end || *q != '/')
        return true;
    return skip_comments(p);
}

bool expect(Parser &p, char c)
{
    if (p.cursor >= p.end)
        return p.fail(p.end, "Reached end while looking for character %c", c);
    if (*p.cursor != c)
        return p.fail(p.cursor, "Character %c did not match expectation %c", *p.cursor, c);
    ++p.cursor;
    return true;
}

void append_utf8(Array<char> &out, u32 code)
{
    if (code < 0x80) {
        out.push_back(char(code));
    } else if (code < 0x800) {
        out.push_back(char(0xc0 | (code >> 6)));
        out.push_back(char(0x80 | (code & 0x3f)));
    } else if (code < 0x10000) {
        out.push_back(char(0xe0 | (code >> 12)));
        out.push_back(char(0x80 | ((code >> 6) & 0x3f)));
        out.push_back(char(0x80 | (code & 0x3f)));
    } else {
        out.push_back(char(0xf0 | (code >> 18)));
        out.push_back(char(0x80 | ((code >> 12) & 0x3f)));
        out.push_back(char(0x80 | ((code >> 6) & 0x3f)));
        out.push_back(char(0x80 | (code & 0x3f)));
    }
}

// The value of the leading hexadecimal digits of the four characters at q, and how many there were.
u32 read_hex4(const char *q, u32 &out_digits)
{
    u32 code = 0;
    u32 i = 0;
    for (; i < 4 && has(q[i], HEX); ++i) {
        char h = q[i];
        code = code * 16 + u32(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    out_digits = i;
    return code;
}

// The rest of a quoted string whose plain run from start stopped at q (a backslash, or the end): read again,
// character by character, into the scratch buffer.
__attribute__((noinline)) bool read_escaped(Parser &p, const char *start, const char *q, const char *&out_text,
                                            u32 &out_length)
{
    Array<char> &s = p.scratch;
    s.clear();
    s.append(start, u32(q - start));
    p.cursor = q;
    // A string that never closes is reported where it opens: the end of the text says nothing of where to look.
    const char *opening_quote = start - 1;
    for (;;) {
        if (p.cursor >= p.end)
            return p.fail(opening_quote, "Reached end of string while parsing");
        char c = *p.cursor++;
        if (c == '"')
            break;
        if (c != '\\') {
            s.push_back(c);
            continue;
        }
        if (p.cursor >= p.end)
            return p.fail(opening_quote, "Reached end of string while parsing");
        char e = *p.cursor++;
        switch (e) {
        case '"':
        case '\\':
        case '/': s.push_back(e); break;
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u': {
            if (p.end - p.cursor < 4)
                return p.fail(opening_quote, "Reached end of string while parsing");
            // The leading hexadecimal digits of the four characters; none gives 0, which appends nothing.
            u32 digits;
            u32 code = read_hex4(p.cursor, digits);
            p.cursor += 4;
            // A high surrogate followed by an escaped low one is one character beyond the first 65,536 (as strict
            // JSON writes them); a lone half keeps its three bytes.
            if (code >= 0xd800 && code <= 0xdbff && p.end - p.cursor >= 6 && p.cursor[0] == '\\' &&
                p.cursor[1] == 'u') {
                u32 low_digits;
                const u32 low = read_hex4(p.cursor + 2, low_digits);
                if (low_digits == 4 && low >= 0xdc00 && low <= 0xdfff) {
                    code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                    p.cursor += 6;
                }
            }
            if (code)
                append_utf8(s, code);
            break;
        }
        default: return p.fail(p.cursor, "Unknown escape character");
        }
    }
    // Escapes that produce nothing ("\u0000") leave the scratch buffer without storage: answer an empty text,
    // never a null one, since the key path searches it for a NUL.
    out_text = s.empty() ? "" : s.data();
    out_length = s.size();
    return true;
}

// A quoted string at the cursor: a span of the input or, when it holds escapes, of the scratch buffer.
inline bool read_quoted(Parser &p, const char *&out_text, u32 &out_length)
{
    const char *start = p.cursor + 1; // after the opening quote
    const char *q = find_quote_stop<false>(start, p.end);
    if (q < p.end && *q == '"') {
        out_text = start;
        out_length = u32(q - start);
        p.cursor = q + 1;
        return true;
    }
    return read_escaped(p, start, q, out_text, out_length);
}

bool read_triple_quoted(Parser &p, ConfigValue &value)
{
    p.cursor += 3;
    const char *start = p.cursor;
    // The content ends at the first three quotes not followed by a fourth: quotes before the delimiter belong to
    // the content.
    for (const char *q = start;; ++q) {
        if (p.end - q < 3)
            return p.fail(p.cursor, "Reached end of data while parsing");
        if (q[0] == '"' && q[1] == '"' && q[2] == '"' && (p.end - q == 3 || q[3] != '"')) {
            value.set_string(start, u32(q - start));
            p.cursor = q + 3;
            return true;
        }
    }
}

// Powers of ten that doubles hold exactly.
constexpr f64 EXACT_POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline bool is_digit(char c)
{
    return u8(c - '0') < 10;
}

// How many of the eight bytes of w, from the lowest, are decimal digits before the first that is not.
inline u32 leading_digits(u64 w)
{
    // A byte is a digit when its high nibble is 3 and stays 3 after adding 6. Adding 6 carries only out of bytes
    // above 0xf9, none of them digits, so every byte below the first non-digit is judged right.
    u64 bad = ((w & 0xf0f0f0f0f0f0f0f0ull) ^ 0x3030303030303030ull) |
              (((w + 0x0606060606060606ull) & 0xf0f0f0f0f0f0f0f0ull) ^ 0x3030303030303030ull);
    return bad ? u32(__builtin_ctzll(bad)) >> 3 : 8;
}

// The value of the first n (1 to 8) digit bytes of w, the lowest byte the most significant digit.
inline u64 digits_value(u64 w, u32 n)
{
    // The digits move to the top bytes, the bytes below them become leading zeros; then pairs, quads and the whole
    // eight combine in three multiplications.
    u64 v = (w - 0x3030303030303030ull) << (8 * (8 - n));
    v = v * 10 + (v >> 8);
    v = ((v & 0x000000ff000000ffull) * (100 + (1000000ull << 32)) +
         (((v >> 16) & 0x000000ff000000ffull) * (1 + (10000ull << 32)))) >>
        32;
    return v;
}

constexpr u64 POWERS_OF_TEN_TO_8[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The digits from q on, appended to m (m times ten per digit, plus the digit; it wraps when more than 19 digits
// run together, when it no longer counts); answers where they end. Eight bytes at a time while the text holds
// them, so the digit count costs no branch per digit.
__attribute__((always_inline)) inline const char *read_digits(const char *q, const char *end, u64 &m)
{
    while (end - q >= 8) {
        u64 w;
        std::memcpy(&w, q, 8);
        u32 n = leading_digits(w);
        if (n == 0)
            return q;
        m = m * POWERS_OF_TEN_TO_8[n] + digits_value(w, n);
        q += n;
        if (n < 8)
            return q;
    }
    while (q < end && is_digit(*q)) {
        m = m * 10 + u64(*q - '0');
        ++q;
    }
    return q;
}

// The number between start and end that the grammar matched but Clinger's fast path cannot take.
__attribute__((noinline)) bool convert_long_number(Parser &p, const char *start, const char *end, const char *digits,
                                                   i64 integer_digits, const char *fraction, i64 exponent, f64 &out_x)
{
    bool negative = *start == '-';
    std::from_chars_result r = std::from_chars(start, end, out_x);
    if (r.ec == std::errc::result_out_of_range) {
        // The decimal magnitude tells which way it went: overflow is infinity, underflow is zero. Leading zeros
        // of the fraction tell how small a number below 1 is.
        i64 fraction_zeros = 0;
        if (fraction)
            while (fraction + fraction_zeros < end && fraction[fraction_zeros] == '0')
                ++fraction_zeros;
        bool integer_is_zero = integer_digits == 1 && *digits == '0';
        i64 magnitude = (integer_is_zero ? -fraction_zeros : integer_digits) + exponent;
        out_x = magnitude > 0 ? __builtin_inf() : 0.0;
        if (negative)
            out_x = -out_x;
    } else if (r.ec != std::errc() || r.ptr != end) {
        return p.fail(start, "Expected number between 1 and 9"); // the grammar rules this out
    }
    return true;
}

// Bytes read_plain_number may look at from the cursor: a sign, two runs of at most eight digits and a point.
constexpr u64 PLAIN_NUMBER_READ = 1 + 8 + 1 + 8;

// The numbers settings mostly hold, an optional '-' and an integer part of at most seven digits with an optional
// fraction of at most seven, read with one word per part and converted as read_number would (Clinger's fast path
// takes every one of them). Answers false, having read nothing, for every other number and for text that is no
// number; read_number then reads it. PLAIN_NUMBER_READ bytes must be readable at the cursor.
__attribute__((always_inline)) inline bool read_plain_number(Parser &p, ConfigValue &value)
{
    const char *q = p.cursor;
    const bool negative = *q == '-';
    q += negative;
    u64 w;
    std::memcpy(&w, q, 8);
    const u32 integer_digits = leading_digits(w);
    // A leading 0 stands alone: what follows it is read_number's to judge.
    if (integer_digits == 0 || integer_digits == 8 || (*q == '0' && integer_digits > 1))
        return false;
    u64 m = digits_value(w, integer_digits);
    q += integer_digits;
    u32 fraction_digits = 0;
    if (*q == '.') {
        std::memcpy(&w, q + 1, 8);
        fraction_digits = leading_digits(w);
        if (fraction_digits == 0 || fraction_digits == 8)
            return false;
        m = m * POWERS_OF_TEN_TO_8[fraction_digits] + digits_value(w, fraction_digits);
        q += 1 + fraction_digits;
    }
    if (*q == 'e' || *q == 'E')
        return false;
    // Below 10^14: the signed conversion is exact and needs no correction for the top bit.
    const f64 digits = f64(i64(m));
    f64 x = fraction_digits ? digits / EXACT_POWERS_OF_TEN[fraction_digits] : digits;
    value.set_number(negative ? -x : x);
    p.cursor = q;
    return true;
}

bool read_number(Parser &p, ConfigValue &value)
{
    const char *start = p.cursor;
    const char *end = p.end;
    const char *q = start;
    bool negative = *q == '-';
    if (negative && ++q >= end) {
        p.cursor = q;
        return p.fail(q, "Reached end of string while parsing");
    }
    // The digits of the integer part and of the fraction, as one integer; it only counts while they are at most
    // 15, which is all the fast path below takes.
    u64 m = 0;
    const char *digits = q;
    if (*q == '0') {
        ++q;
    } else if (*q >= '1' && *q <= '9') {
        q = read_digits(q, end, m);
    } else {
        p.cursor = q;
        return p.fail(q, "Expected number between 1 and 9");
    }
    i64 integer_digits = q - digits;
    const char *fraction = nullptr;
    i64 fraction_digits = 0;
    if (q < end && *q == '.') {
        ++q;
        if (q >= end || !is_digit(*q)) {
            p.cursor = q;
            return p.fail(q, "Expected number between 1 and 9");
        }
        fraction = q;
        q = read_digits(q, end, m);
        fraction_digits = q - fraction;
    }
    i64 exponent = 0;
    if (q < end && (*q == 'e' || *q == 'E')) {
        ++q;
        bool negative_exponent = false;
        if (q < end && (*q == '+' || *q == '-')) {
            negative_exponent = *q == '-';
            ++q;
        }
        if (q >= end || !is_digit(*q)) {
            p.cursor = q;
            return p.fail(q, "Expected number between 1 and 9");
        }
        while (q < end && is_digit(*q)) {
            if (exponent < 1000000000)
                exponent = exponent * 10 + (*q - '0');
            ++q;
        }
        p.cursor = q;
        if (!negative_exponent && exponent > 308)
            return p.fail(q, "Exponent too large, double overflow");
        if (negative_exponent)
            exponent = -exponent;
    }
    p.cursor = q;

    f64 x;
    i64 scale = exponent - fraction_digits;
    if (integer_digits + fraction_digits <= 15 && scale >= -22 && scale <= 22) {
        // Clinger's fast path: the digits form an integer below 10^15 and the power of ten is exact, so one
        // multiplication or division gives the correctly rounded result.
        x = scale >= 0 ? f64(m) * EXACT_POWERS_OF_TEN[scale] : f64(m) / EXACT_POWERS_OF_TEN[-scale];
        if (negative)
            x = -x;
    } else if (!convert_long_number(p, start, q, digits, integer_digits, fraction, exponent, x)) {
        return false;
    }
    value.set_number(x);
    return true;
}

// The letters of word at the cursor, the first already known to match.
inline bool read_word(Parser &p, const char *word, u32 length)
{
    if (u64(p.end - p.cursor) >= length && std::memcmp(p.cursor, word, length) == 0) {
        p.cursor += length;
        return true;
    }
    for (; *word; ++word)
        if (!expect(p, *word))
            return false;
    return true;
}

// Keys are short: a plain loop beats a call to memcmp.
inline bool same_bytes(const char *a, const char *b, u32 n)
{
    for (u32 i = 0; i < n; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

// murmur_hash_32(key, length, 0), inline where every member pays for it. `readable` bytes may be read from key on
// (at least length): when the tail's word lies within them it is read whole and masked, so the tail costs no branch
// on the length.
inline u32 key_hash(const char *key, u32 length, u64 readable)
{
    u32 h = length;
    const char *p = key;
    u32 n = length;
    for (; n >= 4; n -= 4, p += 4) {
        u32 k;
        std::memcpy(&k, p, 4);
        k *= MURMUR_M_32;
        k ^= k >> 24;
        k *= MURMUR_M_32;
        h *= MURMUR_M_32;
        h ^= k;
    }
    u32 tail = 0;
    if (readable - (length - n) >= 4) {
        std::memcpy(&tail, p, 4);
        tail &= u32((u64(1) << (8 * n)) - 1);
    } else {
        for (u32 i = 0; i < n; ++i)
            tail |= u32(u8(p[i])) << (8 * i);
    }
    const u32 mixed = (h ^ tail) * MURMUR_M_32;
    h = n ? mixed : h;
    h ^= h >> 13;
    h *= MURMUR_M_32;
    h ^= h >> 15;
    return h;
}

// " = " and ": " as the low bytes of a little-endian word.
constexpr u32 SPACED_EQUALS = u32(' ') | u32('=') << 8 | u32(' ') << 16;
constexpr u32 COLON_SPACE = u32(':') | u32(' ') << 8;

// The separator after a member's key, its value, and the whitespace after it.
inline bool read_separator_and_value(Parser &p, u64 index)
{
    // The writer's " = " and strict JSON's ": ", with the value right after them, in one compare each.
    if (u64(p.end - p.cursor) >= 4) {
        u32 w;
        std::memcpy(&w, p.cursor, 4);
        const u32 step = (w & 0xffffff) == SPACED_EQUALS ? 3 : (w & 0xffff) == COLON_SPACE ? 2 : 0;
        const char next = p.cursor[step];
        if (step && !has(next, SPACE) && next != '/') {
            p.cursor += step;
            return read_value(p, p.entry(index).value) && skip(p);
        }
    }
    if (!skip(p))
        return false;
    const char separator = p.current();
    if (separator == ':' || separator == '=')
        ++p.cursor;
    else if (!expect(p, '='))
        return false;
    // Reading the value may move the pending entries, but read_value touches its value only before it reads
    // anything nested.
    return skip(p) && read_value(p, p.entry(index).value) && skip(p);
}

// How a key was written, for its ShapeKey: bare or quoted without escapes, or in a way a ShapeKey does not keep.
constexpr u32 KEY_BARE = 0;
constexpr u32 KEY_QUOTED = 1;
constexpr u32 KEY_NOT_KEPT = 2;

// A key at the cursor as a span, up to its first NUL (where lookups of a NUL-terminated key would stop), how many
// bytes may be read from its start (key_hash's `readable`), and how it was written.
inline bool read_key(Parser &p, const char *&out_text, u32 &out_length, u64 &out_readable, u32 &out_form)
{
    if (p.current() == '"') {
        const char *start = p.cursor + 1;
        const char *q = find_quote_stop<true>(start, p.end);
        if (q < p.end && *q == '"') {
            out_text = start;
            out_length = u32(q - start);
            out_readable = u64(p.end - start);
            out_form = KEY_QUOTED;
            p.cursor = q + 1;
            return true;
        }
        if (!read_quoted(p, out_text, out_length))
            return false;
        // An empty key may come back without text: memchr must not see a null pointer, even for no bytes.
        if (const void *nul = out_length ? std::memchr(out_text, '\0', out_length) : nullptr)
            out_length = u32(static_cast<const char *>(nul) - out_text);
        // The text may be the scratch buffer's, whose size the parser does not track here: the key's own bytes.
        out_readable = out_length;
        out_form = KEY_NOT_KEPT;
        return true;
    }
    const char *start = p.cursor;
    const char *q = find_bare_key_stop(start, p.end);
    const char *key_end = q;
    while (q < p.end && !has(*q, KEY_END))
        ++q;
    if (q >= p.end) {
        p.cursor = q;
        return p.fail(p.cursor, "Reached end of string while parsing");
    }
    out_text = start;
    out_length = u32(key_end - start);
    out_readable = u64(p.end - start);
    out_form = key_end == q ? KEY_BARE : KEY_NOT_KEPT;
    p.cursor = q;
    return true;
}

// Whether the key at `at` (SHAPE_READ bytes readable) is k, written the same way, and where it ends.
inline bool is_shape_key(const char *at, const ShapeKey &k, const char *&out_after)
{
    const char *text = at + k.quoted;
    u64 w[3];
    std::memcpy(w, text, sizeof w);
    const u64 *mask = KEY_MASKS.words[k.length];
    u64 differ = ((w[0] ^ k.text[0]) & mask[0]) | ((w[1] ^ k.text[1]) & mask[1]) | ((w[2] ^ k.text[2]) & mask[2]);
    const char after = text[k.length];
    // The same bytes end the same way only when the reader would stop where the key stopped before.
    bool ends = k.quoted ? *at == '"' && after == '"' : has(after, KEY_END);
    out_after = text + k.length + k.quoted;
    return differ == 0 && ends;
}

// A new pending member with a nil value and the given key (`readable` bytes may be read from it).
inline Entry &push_member(Parser &p, Allocator &allocator, const char *key, u32 key_length, u64 readable, u32 hash)
{
    const u64 index = p.entry_count();
    p.entries.push(sizeof(Entry));
    const u64 hash_at = p.hashes.push(sizeof(u32));
    std::memcpy(p.hashes.data + hash_at, &hash, sizeof hash);
    Entry &e = p.entry(index);
    new (&e.value) ConfigValue(allocator);
    new (&e.key) ConfigKey(allocator);
    if (readable > ConfigKey::INLINE_LENGTH)
        e.key.assign_without_nul_from_wider(key, key_length);
    else
        e.key.assign_without_nul(key, key_length);
    return e;
}

// key, separator, value, and the whitespace after it. The member joins the pending ones of the object whose members
// start at `base` and whose slots are `t` as soon as its key is known, so it is kept when reading its value fails.
bool read_member(Parser &p, PendingTable &t, u64 base, Allocator &allocator)
{
    const u64 index = p.entry_count();
    const u32 member = u32(index - base);
    if (t.following) {
        const char *after;
        if (member < t.shape_count && u64(p.end - p.cursor) >= SHAPE_READ &&
            is_shape_key(p.cursor, t.shape[member], after)) {
            const ShapeKey &k = t.shape[member];
            push_member(p, allocator, reinterpret_cast<const char *>(k.text), k.length, sizeof k.text, k.hash);
            p.cursor = after;
            return read_separator_and_value(p, index);
        }
        p.stop_following(t, base, member);
    }
    const char *key = nullptr;
    u32 key_length = 0;
    u64 readable = 0;
    u32 form = KEY_NOT_KEPT;
    if (!read_key(p, key, key_length, readable, form))
        return false;
    const u32 hash = key_hash(key, key_length, readable);
    auto matches = [&p, base, key, key_length](u32 e) {
        const ConfigKey &stored = p.entry(base + e).key;
        return stored.length() == key_length && same_bytes(stored.c_str(), key, key_length);
    };
    bool inserted = true;
    if (t.table.is_full()) {
        if (t.table.find(hash, matches) != ConfigObject::END)
            inserted = false;
        else
            p.grow(t, base);
    }
    if (inserted)
        t.table.find_or_link(hash, matches, t.table.used, inserted);
    if (!inserted)
        return p.fail(p.cursor, "Object already has key `%.*s`.", int(key_length), key);
    if (form != KEY_NOT_KEPT && key_length <= ConfigKey::INLINE_LENGTH)
        p.keep_key(t, member, key, key_length, readable, hash, form);
    push_member(p, allocator, key, key_length, readable, hash);
    return read_separator_and_value(p, index);
}

bool enter(Parser &p)
{
    if (++p.depth > CONFIG_MAX_DEPTH)
        return p.fail(p.cursor, "Nesting deeper than %u levels", CONFIG_MAX_DEPTH);
    return true;
}

// Members up to a '}' (braces) or the end of the text, placed into `object` (fresh, without slots) when the reading
// ends, complete or not.
bool read_members(Parser &p, ConfigObject &object, bool braces)
{
    p.open_table(p.depth);
    const u32 level = p.depth;
    const u64 base = p.entry_count();
    Allocator &allocator = object.allocator();
    bool ok = true;
    if (braces) {
        while (ok && p.current() != '}')
            ok = read_member(p, p.tables[level], base, allocator);
    } else {
        while (ok && p.cursor < p.end)
            ok = read_member(p, p.tables[level], base, allocator);
    }
    object.adopt(p.close_table(p.tables[level], base, u32(p.entry_count() - base)),
                 p.entries.data + base * sizeof(Entry));
    p.entries.used = base * sizeof(Entry);
    p.hashes.used = base * sizeof(u32);
    return ok;
}

__attribute__((noinline)) bool read_object(Parser &p, ConfigValue &value)
{
    if (!enter(p))
        return false;
    ConfigObject &object = value.set_object(0);
    ++p.cursor;
    if (!skip(p) || !read_members(p, object, true))
        return false;
    ++p.cursor;
    --p.depth;
    return true;
}

__attribute__((noinline)) bool read_array(Parser &p, ConfigValue &value)
{
    if (!enter(p))
        return false;
    Array<ConfigValue> &array = value.set_array(0);
    ++p.cursor;
    if (!skip(p))
        return false;
    const u64 base = p.element_count();
    Allocator &allocator = array.allocator();
    bool ok = true;
    while (ok && p.current() != ']') {
        // Kept even when incomplete. Reading it may move the pending elements, but read_value touches its value
        // only before it reads anything nested.
        const u64 at = p.elements.push(sizeof(ConfigValue));
        new (p.elements.data + at) ConfigValue(allocator);
        ok = read_value(p, *reinterpret_cast<ConfigValue *>(p.elements.data + at)) && skip(p);
    }
    // The elements move in by byte copy over nil values, which hold nothing to release.
    const u64 n = p.element_count() - base;
    if (n) {
        if (n > 0xffffffffu)
            allocation_failed(allocator, n * sizeof(ConfigValue), alignof(ConfigValue));
        array.set_capacity(u32(n));
        array.resize(u32(n));
        std::memcpy(static_cast<void *>(array.data()), p.elements.data + base * sizeof(ConfigValue),
                    n * sizeof(ConfigValue));
    }
    p.elements.used = base * sizeof(ConfigValue);
    if (!ok)
        return false;
    ++p.cursor;
    --p.depth;
    return true;
}

bool read_value(Parser &p, ConfigValue &value)
{
    switch (p.current()) {
    case '{': return read_object(p, value);
    case '[': return read_array(p, value);
    case '"': {
        if (p.end - p.cursor > 2 && p.cursor[1] == '"' && p.cursor[2] == '"')
            return read_triple_quoted(p, value);
        const char *text;
        u32 length;
        if (!read_quoted(p, text, length))
            return false;
        value.set_string(text, length);
        return true;
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
        if (u64(p.end - p.cursor) >= PLAIN_NUMBER_READ && read_plain_number(p, value))
            return true;
        return read_number(p, value);
    case 't':
        if (!read_word(p, "true", 4))
            return false;
        value.set_bool(true);
        return true;
    case 'f':
        if (!read_word(p, "false", 5))
            return false;
        value.set_bool(false);
        return true;
    case 'n':
        if (!read_word(p, "null", 4))
            return false;
        value.release();
        return true;
    default: return p.fail(p.cursor, "Unexpected character");
    }
}
bool read_document(Parser &p, ConfigValue &out)
{
    if (p.end - p.begin > 2 && static_cast<unsigned char>(p.begin[0]) == 0xef &&
        static_cast<unsigned char>(p.begin[1]) == 0xbb && static_cast<unsigned char>(p.begin[2]) == 0xbf)
        p.cursor += 3;
    if (!skip(p))
        return false;
    // Braces or brackets at the top: that value is the document and the rest of the text is not read.
    char c = p.current();
    if (c == '{')
        return read_object(p, out);
    if (c == '[')
        return read_array(p, out);
    if (p.cursor >= p.end)
        return true;
    ConfigObject &object = out.set_object(0);
    p.depth = 1;
    return read_members(p, object, false);
}

const char *error_report(const Parser &p)
{
    // Lines count from the first byte of the text, a byte-order mark included.
    u32 line = 1;
    const char *line_start = p.begin;
    for (const char *q = p.begin; q < p.error_at; ++q) {
        if (*q == '\n') {
            ++line;
            line_start = q + 1;
        }
    }
    const char *line_end = line_start;
    while (line_end < p.end && line_end - line_start < 80 && *line_end != '\n' && *line_end != '\0')
        ++line_end;
    return format_message("Parse error `%s` at line %u:\n\n%.*s", p.message, line, int(line_end - line_start),
                          line_start);
}

} // namespace config_reader_detail

const char *config_text_parse(const char *text, u32 length, ConfigValue &out)
{
    if (!text || length == 0)
        return nullptr;
    config_reader_detail::Parser parser(text, length, *out.allocator());
    bool ok = out.build_tree(
        [](void *context, ConfigValue &tree) {
            return config_reader_detail::read_document(*static_cast<config_reader_detail::Parser *>(context), tree);
        },
        &parser);
    return ok ? nullptr : config_reader_detail::error_report(parser);
}

} // namespace ironfern
