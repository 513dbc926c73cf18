// The development database's change lists ("modified_files/<k>"), read when data is reloaded while the game runs.
// The input is up to three lists separated by the four bytes "\n@@\n", numbered 1 to 3. Every name read is a
// text from one of them, no more names than the lists have room for, and all of them are freed.
#include "checked_allocator.h"
#include "foundation/array.h"
#include "fuzz_target.h"
#include "memory_file_system.h"
#include "resource/exploded_database.h"

#include <cstring>
#include <string>
#include <vector>

IRONFERN_FUZZ_TARGET(change_list)
{
    using namespace ironfern;
    constexpr const char *NAME = "change_list";
    static const char *const FILES[] = {"modified_files/1", "modified_files/2", "modified_files/3"};
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> files;
    for (size_t start = 0; files.size() < 3;) {
        size_t end = input.find("\n@@\n", start);
        files.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 4;
    }
    fuzz::MemoryFileSystem file_system;
    size_t room = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        file_system.add(FILES[i], files[i].data(), files[i].size());
        room += files[i].size() / 4;
    }
    fuzz::CheckedAllocator allocator(NAME);
    ModifiedFiles modified = read_modified_files(file_system, 0, 3, allocator);
    FUZZ_CHECK(NAME, modified.count <= room);
    FUZZ_CHECK(NAME, modified.count == 0 || modified.names != nullptr);
    for (u32 i = 0; i < modified.count; ++i) {
        const size_t length = std::strlen(modified.names[i]);
        bool inside = length == 0;
        for (const std::string &file : files)
            inside = inside || file.find(std::string(modified.names[i], length)) != std::string::npos;
        FUZZ_CHECK(NAME, inside);
    }
    {
        Array<ResourceIdPair> ids(allocator);
        modified_resource_ids(modified, ids);
        FUZZ_CHECK(NAME, ids.size() == modified.count);
    }
    free_modified_files(modified, allocator);
    // Change numbers that mean "none" read nothing.
    ModifiedFiles none = read_modified_files(file_system, 0xffffffffu, 3, allocator);
    FUZZ_CHECK(NAME, none.count == 0);
}
