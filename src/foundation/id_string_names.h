// The texts of hashed names that development data carries beside it (the data tool writes ID_STRING_NAMES_FILE: one
// name a line), so that messages print a name where they would print "#ID[...]" (format_id64, format_id32).
//
// Threads: register_id_string_names and clear_id_string_names are called by one thread at a time (the main thread,
// at start-up and at shutdown); the lookups may be called by any thread at any time in between. A registration
// builds its table in private and publishes it whole; tables are freed only by clear_id_string_names, which must
// run when no other thread can print, as a looked-up text lives until then.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;

inline constexpr char ID_STRING_NAMES_FILE[] = "id_names.txt";
// A longer line is not a name the data tool writes: it is skipped.
inline constexpr u32 ID_STRING_NAME_MAX = 1024;

// Registers every name of the text: lines ended by '\n' (a '\r' before it is dropped); empty lines, lines over
// ID_STRING_NAME_MAX bytes and lines holding a control character are skipped. A name already known keeps its first
// text, so does a 32-bit id that two names share. Answers how many names were added; the table is taken from
// allocator, which must outlive clear_id_string_names.
u32 register_id_string_names(const char *text, u64 size, Allocator &allocator);

// The registered name of an id, or null.
const char *id_string64_name(u64 id);
const char *id_string32_name(u32 id);

// Frees every table; the lookups answer null again.
void clear_id_string_names();

} // namespace ironfern
