// The DLC scanner: finds downloadable content announced by descriptor files in the "dlc" directory of the game's
// data and keeps, for each, a name and the name of the resource package that holds it. There is one per process
// (create_dlc_list / dlc_list); it owns its locked "dlclist" allocator and the result, not the file system.
// Threads: the main thread starts scans, polls and copies the result; each scan runs on its own "dlclist" thread,
// one at a time (a start while a scan runs is ignored). Destruction joins the scan thread.
// Failure: descriptors are outside data. A name that is not exactly 16 hexadecimal digits, a directory, or a file
// that cannot be opened or is shorter than its lengths say yields no entry (a warning names the file under "DLC").
//   create_dlc_list(registry, fs);  dlc_list()->start_scan();  ... if (dlc_list()->is_done()) copy_result(entries);
#pragma once

#include "foundation/dynamic_string.h"
#include "foundation/proxy_allocator.h"
#include "os/critical_section.h"

namespace ironfern {

class FileSystem;
class ThreadRegistry;

// One descriptor's texts, owned by the allocator of the array that holds the entry.
struct DlcEntry {
    explicit DlcEntry(Allocator &allocator) : name(allocator), package(allocator) {}
    void assign(const DlcEntry &other)
    {
        name.assign(other.name);
        package.assign(other.package);
    }

    DynamicString name;
    DynamicString package;
};

// The characters of a descriptor's file name; it has exactly DLC_NAME_LENGTH of them.
inline constexpr const char DLC_NAME_CHARACTERS[] = "0123456789abcdefABCDEF";
inline constexpr u32 DLC_NAME_LENGTH = 16;
bool is_dlc_name(const char *name);

class DlcList {
public:
    // Scans file_system, which must outlive the scanner; threads come from registry.
    DlcList(ThreadRegistry &registry, FileSystem &file_system);
    // Waits for a running scan to end.
    ~DlcList();
    DlcList(const DlcList &) = delete;
    DlcList &operator=(const DlcList &) = delete;

    // Empties the result and starts a "dlclist" thread that fills it; returns at once. Ignored while a scan runs.
    // A thread the system refuses ends the scan at once with an empty result (logged).
    void start_scan();
    bool is_done();
    // Replaces out_entries with the entries found so far; they keep out_entries' allocator.
    void copy_result(Array<DlcEntry> &out_entries);

    Allocator &allocator() { return m_allocator; }

private:
    static void scan_thread(void *context);
    void scan();
    // Reads one descriptor and appends its entry; false (nothing appended) when it cannot be read whole.
    bool read_descriptor(const char *path);

    ProxyAllocator m_allocator;
    ThreadRegistry *m_registry;
    FileSystem *m_file_system;
    CriticalSection m_lock;
    bool m_scanning = false;
    u32 m_thread_id = 0;
    Array<DlcEntry> m_result;
};

// Builds the process's scanner in the application static allocator and makes it the one dlc_list() answers.
DlcList *create_dlc_list(ThreadRegistry &registry, FileSystem &file_system);
// Waits for a running scan, frees the scanner and clears the global; nothing without a scanner.
void destroy_dlc_list();
// The process's scanner, null when there is none.
DlcList *dlc_list();

} // namespace ironfern
