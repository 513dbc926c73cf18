// Config text reader: a single pass of recursive descent over a bounded buffer. Each function answers false after
// recording an error in the parse's own state; nothing unwinds past C++ objects. The only look-back is the second
// read of a quoted string that holds an escape.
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

namespace ironfern {

namespace config_reader_detail {

// Character classes, one bit each.
constexpr u8 SPACE = 1;   // skipped between tokens: tab, line feed, carriage return, space, comma
constexpr u8 KEY_END = 2; // ends a bare key: tab, line feed, space, ':', '='
constexpr u8 DIGIT = 4;
constexpr u8 HEX = 8;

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
    }
} CHARS;

inline bool has(char c, u8 bits)
{
    return (CHARS.bits[static_cast<unsigned char>(c)] & bits) != 0;
}

struct Parser {
    Parser(const char *text, u32 length, Allocator &allocator)
        : begin(text), cursor(text), end(text + length), scratch(allocator)
    {}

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

    const char *begin;
    const char *cursor;
    const char *end;
    // Texts that must be rebuilt: escaped strings, and keys, which lookups need NUL-terminated.
    Array<char> scratch;
    u32 depth = 0;
    const char *error_at = nullptr;
    char message[MESSAGE_BUFFER_SIZE];
};

bool read_value(Parser &p, ConfigValue &value);

bool skip(Parser &p)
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
    } else {
        out.push_back(char(0xe0 | (code >> 12)));
        out.push_back(char(0x80 | ((code >> 6) & 0x3f)));
        out.push_back(char(0x80 | (code & 0x3f)));
    }
}

// A quoted string at the cursor. The text is either a span of the input or, when it holds escapes, the scratch
// buffer (in_scratch set).
bool read_quoted(Parser &p, const char *&out_text, u32 &out_length, bool &in_scratch)
{
    ++p.cursor; // the opening quote
    const char *start = p.cursor;
    const char *q = start;
    while (q < p.end && *q != '"' && *q != '\\')
        ++q;
    if (q < p.end && *q == '"') {
        out_text = start;
        out_length = u32(q - start);
        in_scratch = false;
        p.cursor = q + 1;
        return true;
    }
    // Escapes (or an unclosed string): read again, character by character.
    Array<char> &s = p.scratch;
    s.clear();
    s.append(start, u32(q - start));
    p.cursor = q;
    for (;;) {
        if (p.cursor >= p.end)
            return p.fail(p.cursor, "Reached end of string while parsing");
        char c = *p.cursor++;
        if (c == '"')
            break;
        if (c != '\\') {
            s.push_back(c);
            continue;
        }
        if (p.cursor >= p.end)
            return p.fail(p.cursor, "Reached end of string while parsing");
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
                return p.fail(p.cursor, "Reached end of string while parsing");
            // The leading hexadecimal digits of the four characters; none gives 0, which appends nothing.
            u32 code = 0;
            for (int i = 0; i < 4 && has(p.cursor[i], HEX); ++i) {
                char h = p.cursor[i];
                code = code * 16 + u32(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
            }
            p.cursor += 4;
            if (code)
                append_utf8(s, code);
            break;
        }
        default: return p.fail(p.cursor, "Unknown escape character");
        }
    }
    out_text = s.data();
    out_length = s.size();
    in_scratch = true;
    return true;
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

bool read_number(Parser &p, ConfigValue &value)
{
    const char *start = p.cursor;
    bool negative = *p.cursor == '-';
    if (negative && ++p.cursor >= p.end)
        return p.fail(p.cursor, "Reached end of string while parsing");
    const char *digits = p.cursor;
    char c = p.current();
    if (c == '0') {
        ++p.cursor;
    } else if (c >= '1' && c <= '9') {
        while (p.cursor < p.end && has(*p.cursor, DIGIT))
            ++p.cursor;
    } else {
        return p.fail(p.cursor, "Expected number between 1 and 9");
    }
    const char *integer_end = p.cursor;
    const char *fraction = p.cursor;
    // Leading zeros of the fraction, to tell underflow from overflow below.
    i64 fraction_zeros = 0;
    if (p.current() == '.') {
        ++p.cursor;
        if (!has(p.current(), DIGIT))
            return p.fail(p.cursor, "Expected number between 1 and 9");
        fraction = p.cursor;
        while (p.cursor < p.end && *p.cursor == '0')
            ++p.cursor;
        fraction_zeros = p.cursor - fraction;
        while (p.cursor < p.end && has(*p.cursor, DIGIT))
            ++p.cursor;
    }
    const char *fraction_end = fraction == integer_end ? integer_end : p.cursor;
    i64 exponent = 0;
    c = p.current();
    if (c == 'e' || c == 'E') {
        ++p.cursor;
        bool negative_exponent = false;
        c = p.current();
        if (c == '+' || c == '-') {
            negative_exponent = c == '-';
            ++p.cursor;
        }
        if (!has(p.current(), DIGIT))
            return p.fail(p.cursor, "Expected number between 1 and 9");
        while (p.cursor < p.end && has(*p.cursor, DIGIT)) {
            if (exponent < 1000000000)
                exponent = exponent * 10 + (*p.cursor - '0');
            ++p.cursor;
        }
        if (!negative_exponent && exponent > 308)
            return p.fail(p.cursor, "Exponent too large, double overflow");
        if (negative_exponent)
            exponent = -exponent;
    }

    f64 x;
    i64 integer_digits = integer_end - digits;
    i64 fraction_digits = fraction_end - fraction;
    i64 scale = exponent - fraction_digits;
    if (integer_digits + fraction_digits <= 15 && scale >= -22 && scale <= 22) {
        // Clinger's fast path: the digits form an integer below 10^15 and the power of ten is exact, so one
        // multiplication or division gives the correctly rounded result.
        u64 m = 0;
        for (const char *d = digits; d < integer_end; ++d)
            m = m * 10 + u64(*d - '0');
        for (const char *d = fraction; d < fraction_end; ++d)
            m = m * 10 + u64(*d - '0');
        x = scale >= 0 ? f64(m) * EXACT_POWERS_OF_TEN[scale] : f64(m) / EXACT_POWERS_OF_TEN[-scale];
        if (negative)
            x = -x;
    } else {
        std::from_chars_result r = std::from_chars(start, p.cursor, x);
        if (r.ec == std::errc::result_out_of_range) {
            // The decimal magnitude tells which way it went: overflow is infinity, underflow is zero.
            bool integer_is_zero = integer_digits == 1 && *digits == '0';
            i64 magnitude = (integer_is_zero ? -fraction_zeros : integer_digits) + exponent;
            x = magnitude > 0 ? __builtin_inf() : 0.0;
            if (negative)
                x = -x;
        } else if (r.ec != std::errc() || r.ptr != p.cursor) {
            return p.fail(start, "Expected number between 1 and 9"); // the grammar above rules this out
        }
    }
    value.set_number(x);
    return true;
}

bool read_word(Parser &p, const char *word)
{
    for (; *word; ++word)
        if (!expect(p, *word))
            return false;
    return true;
}

// A key at the cursor, left NUL-terminated in the scratch buffer.
bool read_key(Parser &p)
{
    if (p.current() == '"') {
        const char *text;
        u32 length;
        bool in_scratch;
        if (!read_quoted(p, text, length, in_scratch))
            return false;
        if (!in_scratch) {
            p.scratch.clear();
            p.scratch.append(text, length);
        }
        p.scratch.push_back('\0');
        return true;
    }
    const char *q = p.cursor;
    while (q < p.end && !has(*q, KEY_END))
        ++q;
    if (q >= p.end) {
        p.cursor = q;
        return p.fail(p.cursor, "Reached end of string while parsing");
    }
    p.scratch.clear();
    p.scratch.append(p.cursor, u32(q - p.cursor));
    p.scratch.push_back('\0');
    p.cursor = q;
    return true;
}

// key, separator, value, and the whitespace after it.
bool read_member(Parser &p, ConfigObject &object)
{
    if (!read_key(p))
        return false;
    const char *key = p.scratch.data();
    u32 before = object.size();
    ConfigValue &slot = object.get_or_insert(key);
    if (object.size() == before)
        return p.fail(p.cursor, "Object already has key `%s`.", key);
    if (!skip(p))
        return false;
    if (p.current() == ':')
        ++p.cursor;
    else if (!expect(p, '='))
        return false;
    return skip(p) && read_value(p, slot) && skip(p);
}

bool enter(Parser &p)
{
    if (++p.depth > CONFIG_MAX_DEPTH)
        return p.fail(p.cursor, "Nesting deeper than %u levels", CONFIG_MAX_DEPTH);
    return true;
}

bool read_object(Parser &p, ConfigValue &value)
{
    if (!enter(p))
        return false;
    ConfigObject &object = value.set_object(0);
    ++p.cursor;
    if (!skip(p))
        return false;
    if (p.current() != '}') {
        do {
            if (!read_member(p, object))
                return false;
        } while (p.current() != '}');
    }
    ++p.cursor;
    --p.depth;
    return true;
}

bool read_array(Parser &p, ConfigValue &value)
{
    if (!enter(p))
        return false;
    value.set_array(0);
    ++p.cursor;
    if (!skip(p))
        return false;
    while (p.current() != ']') {
        if (!read_value(p, value.append_element()) || !skip(p))
            return false;
    }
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
        bool in_scratch;
        if (!read_quoted(p, text, length, in_scratch))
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
    case '9': return read_number(p, value);
    case 't':
        if (!read_word(p, "true"))
            return false;
        value.set_bool(true);
        return true;
    case 'f':
        if (!read_word(p, "false"))
            return false;
        value.set_bool(false);
        return true;
    case 'n':
        if (!read_word(p, "null"))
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
    while (p.cursor < p.end)
        if (!read_member(p, object))
            return false;
    return true;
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
    if (config_reader_detail::read_document(parser, out))
        return nullptr;
    return config_reader_detail::error_report(parser);
}

} // namespace ironfern
