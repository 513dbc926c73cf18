#include "resource/dlc_scanner.h"

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/static_allocator.h"
#include "foundation/string_utils.h"
#include "foundation/thread_registry.h"
#include "resource/file_system.h"
#include "resource/file_system_helpers.h"
#include "resource/stream_reader.h"

namespace ironfern {

namespace dlc_scanner_detail {

constexpr const char CATEGORY[] = "DLC";
constexpr const char DIRECTORY[] = "dlc";

DlcList *g_dlc_list = nullptr;

// Directories are refused here although their names may pass: opening one as a descriptor cannot succeed.
bool keep_descriptor(bool is_directory, const char *, const char *name, void *)
{
    return !is_directory && is_dlc_name(name);
}

// A u32 length and that many bytes, like StreamReader::read_string, but a length that passes the file is a
// refusal here rather than a logged read failure: descriptors come from third parties.
bool read_text(StreamReader &reader, DynamicString &out)
{
    if (reader.remaining() < 4)
        return false;
    u32 length = reader.read_u32();
    if (reader.failed() || length > reader.remaining())
        return false;
    out.resize(length);
    reader.read_bytes(out.data(), length);
    return !reader.failed();
}

} // namespace dlc_scanner_detail

bool is_dlc_name(const char *name)
{
    return name && std::strlen(name) == DLC_NAME_LENGTH && string_has_only_chars(name, DLC_NAME_CHARACTERS);
}

DlcList::DlcList(ThreadRegistry &registry, FileSystem &file_system)
    : m_allocator("dlclist", *default_allocator(), 1), m_registry(&registry), m_file_system(&file_system),
      m_result(m_allocator)
{}

DlcList::~DlcList()
{
    // Joining an id whose thread has ended (or that was never used) returns at once.
    m_registry->join(m_thread_id);
}

void DlcList::start_scan()
{
    ScopedCriticalSection lock(m_lock);
    // A second thread would empty and fill the same result as the first; one scan at a time.
    if (m_scanning)
        return;
    // The previous scan has cleared its flag but may still be on its way out: let it go before the next starts,
    // so that at most one scan thread ever exists.
    m_registry->join(m_thread_id);
    m_result.clear();
    m_scanning = true;
    m_thread_id = m_registry->create_thread("dlclist", &DlcList::scan_thread, this, THREAD_PRIORITY_NORMAL, 0);
    if (m_thread_id == 0) {
        log_error(dlc_scanner_detail::CATEGORY, "Cannot start the \"dlclist\" thread; the scan found nothing");
        m_scanning = false;
    }
}

bool DlcList::is_done()
{
    ScopedCriticalSection lock(m_lock);
    return !m_scanning;
}

void DlcList::copy_result(Array<DlcEntry> &out_entries)
{
    ScopedCriticalSection lock(m_lock);
    out_entries.resize(m_result.size());
    for (u32 i = 0; i < m_result.size(); ++i)
        out_entries[i].assign(m_result[i]);
}

void DlcList::scan_thread(void *context)
{
    static_cast<DlcList *>(context)->scan();
}

void DlcList::scan()
{
    {
        Array<DynamicString> paths(m_allocator);
        if (m_file_system->exists(dlc_scanner_detail::DIRECTORY))
            list_filtered_paths(*m_file_system, dlc_scanner_detail::DIRECTORY, paths,
                                &dlc_scanner_detail::keep_descriptor, nullptr);
        for (const DynamicString &path : paths)
            if (!read_descriptor(path.c_str()))
                log_warning(dlc_scanner_detail::CATEGORY,
                            format_message("Skipped DLC descriptor \"%s\": it cannot be read whole", path.c_str()));
    }
    ScopedCriticalSection lock(m_lock);
    m_scanning = false;
}

bool DlcList::read_descriptor(const char *path)
{
    InputStreamOrError opened = m_file_system->open_input(path, m_allocator, false);
    if (!opened.stream)
        return false;
    StreamReader reader(m_allocator, opened.stream);
    DlcEntry entry(m_allocator);
    if (reader.remaining() < 4)
        return false;
    reader.set_position(4);
    if (!dlc_scanner_detail::read_text(reader, entry.name) || !dlc_scanner_detail::read_text(reader, entry.package))
        return false;
    // The texts are copied under the lock so that a copy taken meanwhile sees whole entries only.
    ScopedCriticalSection lock(m_lock);
    m_result.resize(m_result.size() + 1);
    m_result.back().assign(entry);
    return true;
}

DlcList *create_dlc_list(ThreadRegistry &registry, FileSystem &file_system)
{
    DlcList *list = application_static_allocator()->make_new<DlcList>(registry, file_system);
    dlc_scanner_detail::g_dlc_list = list;
    return list;
}

void destroy_dlc_list()
{
    DlcList *list = dlc_scanner_detail::g_dlc_list;
    if (!list)
        return;
    application_static_allocator()->make_delete(list);
    dlc_scanner_detail::g_dlc_list = nullptr;
}

DlcList *dlc_list()
{
    return dlc_scanner_detail::g_dlc_list;
}

} // namespace ironfern
