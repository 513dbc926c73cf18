// Reading the engine's command line: every option is looked up by name, so there is no option table and unknown
// arguments are never seen. An argument made of exactly two dashes ends the engine's part of the command line:
// nothing at or after it is looked at, not even as an option's value, so arguments meant for the game never reach
// the engine. Strings the cursor copies live in the options' arena and die with it. One thread, during start-up.
//   i32 i = find_argument(cursor, "--port", 1);  const char *port = argument_value(cursor, "--port");
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;

struct ArgumentCursor {
    char **arguments = nullptr;
    // Arguments before the two-dash terminator (or all of them); index 0 is the program path.
    u32 count = 0;
    Allocator *arena = nullptr;
};

// A cursor over argument_count arguments that ends at the first argument made of exactly two dashes.
ArgumentCursor make_argument_cursor(char **arguments, u32 argument_count, Allocator &arena);

// Index of the first argument at or after start (at least 1) equal to name, or 0 when there is none.
u32 find_argument(const ArgumentCursor &cursor, const char *name, u32 start);
bool has_argument(const ArgumentCursor &cursor, const char *name);
// The argument after the first occurrence of name, uncopied; null when name is absent or is the last argument.
const char *argument_after(const ArgumentCursor &cursor, const char *name);
// An arena copy of argument_after.
char *argument_value(const ArgumentCursor &cursor, const char *name);
// Null for a null text, else an arena copy of text + extension.
char *argument_value_with_extension(const ArgumentCursor &cursor, const char *text, const char *extension);
char *copy_to_arena(const ArgumentCursor &cursor, const char *text);
// An arena copy of the first length bytes of text, terminated.
char *copy_to_arena(const ArgumentCursor &cursor, const char *text, u32 length);

} // namespace ironfern
