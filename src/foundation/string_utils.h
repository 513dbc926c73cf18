// Helpers for NUL-terminated byte texts (UTF-8 where it matters) and 16-bit wide texts: bounded copies that never
// leave a cut UTF-8 sequence, searches, case handling, and builders of DynamicString results.
// Lengths and indices are 32-bit; a search that finds nothing answers -1. A DynamicString result is built on the
// allocator the caller passes and belongs to the caller. Case folding follows the C library's current locale.
// Every helper accepts empty texts; null texts are refused except where stated. Pure functions: any thread.
#pragma once

#include "foundation/dynamic_string.h"

namespace ironfern {

// Bounded copies. n is the destination's size in bytes (units for wide texts) and counts the terminator; the result
// is always terminated within n and nothing at or past index n is written. n = 0 writes nothing.
// A UTF-8 character that does not fit whole is dropped whole.
void copy_string_truncated(char *destination, const char *source, u32 n);
// Appends after the destination's text; nothing when that text already fills n bytes or more.
void append_string_truncated(char *destination, const char *source, u32 n);
void copy_wide_string_truncated(char16_t *destination, const char16_t *source, u32 n);
void append_wide_string_truncated(char16_t *destination, const char16_t *source, u32 n);

// A copy of text in a block of length + 1 bytes from allocator, freed by the caller; nullptr (logged) when the
// allocator refuses.
char *string_duplicate(const char *text, Allocator &allocator);

bool string_starts_with(const char *text, const char *prefix);
bool string_starts_with_nocase(const char *text, const char *prefix);
// False when the suffix is longer than the text.
bool string_ends_with(const char *text, const char *suffix);
bool string_ends_with_nocase(const char *text, const char *suffix);
bool wide_string_ends_with(const char16_t *text, const char16_t *suffix);
bool string_equal_nocase(const char *a, const char *b);
// True when every character of text occurs in allowed (and for the empty text).
bool string_has_only_chars(const char *text, const char *allowed);
bool string_contains_char(const char *text, char c);
bool string_has_no_upper(const char *text);

// First index i >= start where pattern occurs; an empty pattern is found at start. -1 when start lies past the end
// of text, when the pattern does not occur or is longer than what is left.
i32 string_find_from(const char *text, const char *pattern, u32 start);
i32 string_find(const char *text, const char *pattern);
// Last index where pattern occurs (an empty pattern is found at the length), or -1.
i32 string_find_last(const char *text, const char *pattern);
// First index of c, the terminator's position included: c = '\0' answers the length.
i32 string_find_char(const char *text, char c);
// Last index of c before the terminator, or -1.
i32 string_find_last_char(const char *text, char c);
u32 wide_string_length(const char16_t *text);

// In place.
void string_to_lower(char *text);
void string_to_upper(char *text);

// "MyName" -> "my_name", "ABCName" -> "abc_name": an underscore goes before an upper-case character that is not the
// first one and is not followed by another upper-case character.
DynamicString camel_to_snake_case(const char *text, Allocator &allocator);
// Without leading and trailing spaces, tabs, line feeds and carriage returns.
DynamicString trimmed_string(const char *text, Allocator &allocator);
// start is clamped to the length, count to the characters after start.
DynamicString substring(const char *text, u32 start, u32 count, Allocator &allocator);
DynamicString string_without_char(const char *text, char c, Allocator &allocator);

// Appends to out the parts of text between occurrences of separator, built on out's allocator. Empty parts are
// appended only with keep_empty, and a trailing separator never yields a final empty part. A null or empty text
// appends nothing; an empty separator gives the whole text as one part.
void split_string(const char *text, const char *separator, Array<DynamicString> &out, bool keep_empty);
// The text before and after the first occurrence of pattern; all of it in out_before when pattern is absent.
// text must not live in either output.
void split_at_first(const char *text, const char *pattern, DynamicString &out_before, DynamicString &out_after);
// Appends strings[0..count) to out with separator between them; empty strings are skipped (with their separator)
// unless keep_empty is set.
void join_strings(const DynamicString *strings, u32 count, const char *separator, DynamicString &out, bool keep_empty);

} // namespace ironfern
