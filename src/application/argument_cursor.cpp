/*
 * Answers each option query with a fresh linear strcmp scan; nothing is parsed ahead or cached.
 * make_argument_cursor sets the scan's end once, and the lookups by name all go through
 * find_argument, so that single bound covers them.
 */
#include "application/argument_cursor.h"

#include "foundation/allocator.h"

#include <cstring>

namespace ironfern {

ArgumentCursor make_argument_cursor(char **arguments, u32 argument_count, Allocator &arena)
{
    ArgumentCursor cursor;
    cursor.arguments = arguments;
    cursor.arena = &arena;
    cursor.count = argument_count;
    for (u32 i = 0; i < argument_count; ++i) {
        if (std::strcmp(arguments[i], "--") == 0) {
            cursor.count = i;
            break;
        }
    }
    return cursor;
}

u32 find_argument(const ArgumentCursor &cursor, const char *name, u32 start)
{
    // A start of 0 is raised to 1 to skip the program path, which leaves 0 free to mean "not
    // found".
    for (u32 i = start < 1 ? 1 : start; i < cursor.count; ++i) {
        if (std::strcmp(cursor.arguments[i], name) == 0)
            return i;
    }
    return 0;
}

bool has_argument(const ArgumentCursor &cursor, const char *name)
{
    return find_argument(cursor, name, 1) != 0;
}

const char *argument_after(const ArgumentCursor &cursor, const char *name)
{
    u32 i = find_argument(cursor, name, 1);
    // With count 3 and the name at index 2, i + 1 is 3 and there is no value. Whatever follows
    // counts as the value, even another option's name.
    if (i == 0 || i + 1 >= cursor.count)
        return nullptr;
    return cursor.arguments[i + 1];
}

char *argument_value(const ArgumentCursor &cursor, const char *name)
{
    const char *value = argument_after(cursor, name);
    return value ? copy_to_arena(cursor, value) : nullptr;
}

char *copy_to_arena(const ArgumentCursor &cursor, const char *text, u32 length)
{
    // Widened before the 1 is added, so a length of 0xFFFFFFFF cannot wrap to a zero-byte request.
    char *copy = static_cast<char *>(cursor.arena->allocate(u64(length) + 1, 1).pointer);
    if (!copy)
        return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

char *copy_to_arena(const ArgumentCursor &cursor, const char *text)
{
    return copy_to_arena(cursor, text, u32(std::strlen(text)));
}

char *argument_value_with_extension(const ArgumentCursor &cursor, const char *text, const char *extension)
{
    if (!text)
        return nullptr;
    u32 a = u32(std::strlen(text));
    u32 b = u32(std::strlen(extension));
    char *copy = static_cast<char *>(cursor.arena->allocate(u64(a) + b + 1, 1).pointer);
    if (!copy)
        return nullptr;
    std::memcpy(copy, text, a);
    // b + 1 brings the extension's own terminator along: 4 + 4 characters fill 9 bytes.
    std::memcpy(copy + a, extension, b + 1);
    return copy;
}

} // namespace ironfern
