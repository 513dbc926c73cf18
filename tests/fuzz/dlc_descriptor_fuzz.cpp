// DLC descriptors found in the data's "dlc" folder. The input is up to three descriptor files separated by the
// four bytes "\n@@\n", scanned the way start-up scans them (on the scanner's own thread); each entry found must
// hold exactly the texts its file gives.
#include "checked_allocator.h"
#include "foundation/array.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_registry.h"
#include "fuzz_target.h"
#include "memory_file_system.h"
#include "resource/dlc_scanner.h"

#include <cstring>
#include <string>
#include <vector>

IRONFERN_FUZZ_TARGET(dlc_descriptor)
{
    using namespace ironfern;
    constexpr const char *NAME = "dlc_descriptor";
    static const char *const FILES[] = {"dlc/0123456789abcdef", "dlc/00000000000000FF", "dlc/not_a_dlc_name"};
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
    for (size_t i = 0; i < files.size(); ++i)
        file_system.add(FILES[i], files[i].data(), files[i].size());

    static ProxyAllocator *thread_allocator = new ProxyAllocator("fuzz_threads", *default_allocator(), 1);
    static ThreadRegistry *registry = new ThreadRegistry(*thread_allocator, "main");
    fuzz::CheckedAllocator allocator(NAME);
    {
        DlcList list(*registry, file_system);
        list.start_scan();
        // The scan thread ends by itself; the destructor joins it, so the result below is complete.
        while (!list.is_done()) {
        }
        Array<DlcEntry> entries(allocator);
        list.copy_result(entries);
        FUZZ_CHECK(NAME, entries.size() <= 2);
        for (const DlcEntry &entry : entries) {
            // A descriptor is {u32 skipped, u32 n, n name bytes, u32 m, m package bytes}: find the file it came from.
            const std::string name(entry.name.length() ? entry.name.data() : "", entry.name.length());
            const std::string package(entry.package.length() ? entry.package.data() : "", entry.package.length());
            bool matched = false;
            for (const std::string &file : files) {
                if (file.size() < 12)
                    continue;
                u32 n, m;
                std::memcpy(&n, file.data() + 4, 4);
                if (u64(n) + 12 > file.size() || file.compare(8, n, name) != 0)
                    continue;
                std::memcpy(&m, file.data() + 8 + n, 4);
                matched = matched || (u64(n) + 12 + m <= file.size() && file.compare(12 + n, m, package) == 0 &&
                                      m == package.size());
            }
            FUZZ_CHECK(NAME, matched);
        }
    }
}
