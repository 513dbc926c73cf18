// Lookup of translated texts in "strings" resources, and the one current language every lookup uses (shared by
// scripts and plug-ins). The resource is a table of u32 words: [0] unused, [1] language count L, [2] key count K,
// then L language ids and K key ids (IdString32, each list ascending as unsigned numbers), then L x K byte offsets
// (row per language) from the start of the data to zero-terminated texts; offset 0 means the pair has no text.
// Lookups do not check the data against its size: the "strings" load callback (strings_resource.h) refuses a
// resource whose counts, offsets or texts do not fit, so only checked data reaches them.
// Main thread only. A missing language, key or text answers null.
//   Localizer::set_language("fr");  const char *text = Localizer::lookup(data, IdString32("menu_start").id);
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Localizer {
public:
    // IdString64 of "strings".
    static constexpr u64 RESOURCE_TYPE = 0x0d972bab10b40fd3ull;
    // IdString32 of "en", the language at start.
    static constexpr u32 DEFAULT_LANGUAGE = 0x6b00315cu;

    static const char *lookup(const void *data, u32 key);
    // The IdString32 of the text up to its first zero byte becomes the current language.
    static void set_language(const char *language);
    static u32 language();
};

} // namespace ironfern
