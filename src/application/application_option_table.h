// Every command-line option the engine reads, with its argument and what it does, for people: docs/command-line.md
// is generated from this table (application_option_table_markdown) and a test holds the table, the parser and the
// document to the same names. The parser does not read the table; it looks options up by name (see
// application_options.h). Plain constant data, any thread.
#pragma once

#include "foundation/types.h"

namespace ironfern {

struct ApplicationOptionDoc {
    const char *name;     // "--data-dir"; for a group's heading, the heading's text
    const char *argument; // "<folder>", or "" for a switch; null for a group's heading
    const char *summary;  // one or two sentences, Markdown ("Read, not used yet" first for an unused option)
};

// The table, in the order the document lists it, options in groups each led by a heading entry, ended by an entry
// with a null name.
extern const ApplicationOptionDoc APPLICATION_OPTION_TABLE[];

// Appends the document's table rows (one "| `--name <argument>` | summary |" line per option) to out and answers
// its length; the text is cut (still ended) when capacity is short.
u32 application_option_table_markdown(char *out, u32 capacity);

// The text `ironfern --help` prints: the options in use under their groups' headings, then apart the ones read but
// not used yet. Appended to out as the markdown is, and cut the same way.
u32 application_option_table_help(char *out, u32 capacity);

} // namespace ironfern
