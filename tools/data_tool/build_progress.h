// Progress of a data build on stderr, so that a long build says what it is doing: at most one line a second,
// "data_tool: 3 of 12 files, 150.0 of 300.0 MB, 2.0 s", and a closing line with the totals once a line was shown.
// Short builds print nothing. The clock is passed in so that a test can step it. Tool's only thread.
//   BuildProgress progress(files, bytes);  progress.add_bytes(n);  progress.file_done();  progress.finish();
#pragma once

#include "foundation/types.h"

#include <cstdio>

namespace ironfern::data_tool {

class BuildProgress {
public:
    using Clock = f64 (*)(); // seconds from any fixed start
    BuildProgress(u64 total_files, u64 total_bytes, Clock clock = nullptr, std::FILE *out = stderr);

    void add_bytes(u64 bytes);
    void file_done();
    void finish();

private:
    void maybe_report();

    u64 m_total_files, m_total_bytes;
    u64 m_files = 0, m_bytes = 0;
    Clock m_clock;
    std::FILE *m_out;
    f64 m_start, m_last;
    bool m_shown = false;
};

} // namespace ironfern::data_tool
