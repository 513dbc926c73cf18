/*
 * Checks that the names file exists and is small enough, reads it whole as text and hands the text
 * to the id name store. Each step that fails returns 0 at once, so nothing is registered and
 * start-up can go on without names. Only a missing file is passed over silently.
 */
#include "application/id_names_loader.h"

#include "foundation/dynamic_string.h"
#include "foundation/id_string_names.h"
#include "foundation/log.h"
#include "resource/file_system.h"
#include "resource/stream_reader.h"

namespace ironfern {

u32 load_id_string_names(FileSystem &file_system, Allocator &allocator)
{
    const char *CATEGORY = "Application";
    if (!file_system.exists(ID_STRING_NAMES_FILE))
        return 0;
    U64OrError size = file_system.size(ID_STRING_NAMES_FILE);
    // The error is tested first, so the size is compared only when it could be measured. A file of
    // exactly the limit is still accepted.
    if (size.error || size.value > ID_NAMES_FILE_MAX_BYTES) {
        log_warning(CATEGORY, format_message("Ignoring `%s`: %s", ID_STRING_NAMES_FILE,
                                             size.error ? size.error : "larger than any list of names"));
        return 0;
    }
    InputStreamOrError opened = file_system.open_input(ID_STRING_NAMES_FILE, allocator, false);
    // An open that gives neither a stream nor an error text also counts as failed, hence the
    // substitute wording in the warning.
    if (opened.error || !opened.stream) {
        log_warning(CATEGORY, format_message("Ignoring `%s`: %s", ID_STRING_NAMES_FILE,
                                             opened.error ? opened.error : "cannot be opened"));
        return 0;
    }
    StreamReader reader(allocator, opened.stream);
    // The stream's own size bounds the read, whatever the file grew to since it was measured.
    if (reader.size() > ID_NAMES_FILE_MAX_BYTES) {
        log_warning(CATEGORY, format_message("Ignoring `%s`: larger than any list of names", ID_STRING_NAMES_FILE));
        return 0;
    }
    DynamicString text(allocator);
    reader.read_remaining_text(text);
    // Tested after the whole read and before registering, so the names of a partly read file are
    // never stored.
    if (reader.failed()) {
        log_warning(CATEGORY, format_message("Ignoring `%s`: cannot be read", ID_STRING_NAMES_FILE));
        return 0;
    }
    const u32 count = register_id_string_names(text.c_str(), text.length(), allocator);
    log_info(CATEGORY, format_message("Names of %u ids read from `%s`", count, ID_STRING_NAMES_FILE));
    return count;
}

} // namespace ironfern
