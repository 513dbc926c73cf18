// A NUL-terminated text in an Array<char> whose size counts the terminator: "abc" has size 4. The empty string has
// size 0 and may still own a block; c_str() of it is a shared static empty text, never null. Owns its block: as an
// element of an Array it is built empty on the outer array's allocator and freed with it.
#pragma once

#include "foundation/array.h"

namespace ironfern {

class DynamicString : public Array<char> {
public:
    explicit DynamicString(Allocator &allocator) : Array<char>(allocator) {}
    DynamicString(Allocator &allocator, const char *text) : Array<char>(allocator) { init_from_c_string(text); }
    DynamicString(DynamicString &&other) noexcept = default;

    // Reserves max(length + 1, 10) characters for a non-empty text.
    void init_from_c_string(const char *text);
    void assign(const char *text);
    void assign(const DynamicString &other) { Array<char>::assign(other); }
    // Sets the length to n characters, NUL at n; a string that was empty also gets a NUL at 0 so it reads empty.
    void resize(u32 n);

    const char *c_str() const { return m_size ? m_data : EMPTY; }
    // Length in characters, without the terminator.
    u32 length() const { return m_size ? m_size - 1 : 0; }
    bool operator==(const char *text) const { return std::strcmp(c_str(), text) == 0; }

    // Replaces the count characters at position by text (position and count are clamped to the string); the rest
    // moves to follow the inserted text. text may point into this string.
    void replace_range(u32 position, u32 count, const char *text);
    // Replaces occurrences of pattern, searching again from the start after each replacement, and answers how many
    // were made ("aab" with "ab" -> "b" gives "b" in two). When the replacement itself contains the pattern, each
    // search resumes after the inserted text instead, so every occurrence is replaced once and the loop ends. An
    // empty pattern replaces nothing.
    u32 replace_all(const char *pattern, const char *replacement);

    static const char EMPTY[1];
};

} // namespace ironfern
