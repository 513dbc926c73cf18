// The names file the data tool writes beside development data, as the engine reads it: any bytes register without
// a fault, every stored name is one line of the input that hashes to the id it is found by, and clearing forgets it.
#include "checked_allocator.h"
#include "foundation/id_string.h"
#include "foundation/id_string_names.h"
#include "fuzz_target.h"

#include <cstring>
#include <string>

IRONFERN_FUZZ_TARGET(id_string_names)
{
    using namespace ironfern;
    constexpr const char *NAME = "id_string_names";
    fuzz::CheckedAllocator allocator(NAME);
    const char *text = reinterpret_cast<const char *>(data);
    register_id_string_names(text, size, allocator);
    // Each line of the input is either stored under its own id or not at all.
    size_t start = 0;
    while (start < size) {
        const void *newline = std::memchr(text + start, '\n', size - start);
        const size_t end = newline ? size_t(static_cast<const char *>(newline) - text) : size;
        size_t length = end - start;
        if (length && text[start + length - 1] == '\r')
            --length;
        const std::string line(text + start, length);
        if (const char *stored = id_string64_name(IdString64::from_data(u32(length), line.data()).id)) {
            FUZZ_CHECK(NAME, std::strlen(stored) <= ID_STRING_NAME_MAX);
            FUZZ_CHECK(NAME, IdString64(stored).id == IdString64::from_data(u32(length), line.data()).id);
        }
        start = end + 1;
    }
    clear_id_string_names();
    FUZZ_CHECK(NAME, id_string64_name(IdString64("a").id) == nullptr);
}
