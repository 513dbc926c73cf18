// Reader of config text, the relaxed JSON of settings files: outer braces optional, bare keys, '=' or ':' between
// key and value, commas optional, // and /* */ comments, """triple-quoted""" strings kept verbatim.
// The text is a pointer and a length (UTF-8, NUL-terminated or not); nothing past the length is read. The tree is
// built on out's allocator. The parse stops at the first error and answers its message; every call keeps its own
// state, so several threads may parse at once (into different values). Nesting deeper than CONFIG_MAX_DEPTH is an
// error, so hostile text cannot exhaust the stack.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class ConfigValue;

// null on success. On error, "Parse error `<message>` at line <n>:\n\n<up to 80 characters of that line>" in a
// format_message buffer; out keeps what was built before the error, for the caller to release or ignore.
// An empty text, or one holding only whitespace and comments, leaves out unchanged.
const char *config_text_parse(const char *text, u32 length, ConfigValue &out);

} // namespace ironfern
