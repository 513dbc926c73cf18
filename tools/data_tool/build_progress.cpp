/*
 * Two counters, one for bytes and one for finished files, share a single throttle that prints both
 * against the totals given at construction. No timer runs: a progress line can only appear inside
 * a call that adds to a counter, and finish has to come last to show the final totals.
 */
#include "build_progress.h"

#include <chrono>

namespace ironfern::data_tool {

namespace build_progress_detail {

f64 steady_seconds()
{
    return std::chrono::duration<f64>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

constexpr f64 INTERVAL_SECONDS = 1.0;
constexpr f64 MB = 1024.0 * 1024.0;

} // namespace build_progress_detail

BuildProgress::BuildProgress(u64 total_files, u64 total_bytes, Clock clock, std::FILE *out)
    : m_total_files(total_files), m_total_bytes(total_bytes),
      m_clock(clock ? clock : build_progress_detail::steady_seconds), m_out(out)
{
    // Both times start from one reading, so the first line waits a full interval.
    m_start = m_last = m_clock();
}

void BuildProgress::add_bytes(u64 bytes)
{
    m_bytes += bytes;
    maybe_report();
}

void BuildProgress::file_done()
{
    ++m_files;
    maybe_report();
}

void BuildProgress::maybe_report()
{
    const f64 now = m_clock();
    if (now - m_last < build_progress_detail::INTERVAL_SECONDS)
        return;
    // The next interval counts from this line: after one at 1.7 s, a call at 2.5 s prints nothing,
    // being 0.8 s later.
    m_last = now;
    m_shown = true;
    std::fprintf(m_out, "data_tool: %llu of %llu files, %.1f of %.1f MB, %.1f s\n", (unsigned long long)m_files,
                 (unsigned long long)m_total_files, m_bytes / build_progress_detail::MB,
                 m_total_bytes / build_progress_detail::MB, now - m_start);
    std::fflush(m_out);
}

void BuildProgress::finish()
{
    if (!m_shown)
        return;
    std::fprintf(m_out, "data_tool: %llu files, %.1f MB in %.1f s\n", (unsigned long long)m_files,
                 m_bytes / build_progress_detail::MB, m_clock() - m_start);
    std::fflush(m_out);
}

} // namespace ironfern::data_tool
