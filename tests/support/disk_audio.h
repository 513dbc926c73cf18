// Points SDL's audio at its disk driver writing the mix to path. The driver sleeps a millisecond between buffers:
// several times faster than real time, yet a test stuck waiting for a sound writes a bounded file (with no delay
// one minute of waiting wrote gigabytes, which then filled the disk and were read whole).
#pragma once

#include <cstdlib>
#include <string>

namespace ironfern::test {

inline void capture_audio_to_disk(const std::string &path)
{
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "1", 1);
}

} // namespace ironfern::test
