// A source of audio chunks that the sound system submits to an output voice one at a time, asking for the next
// whenever the voice has at most one buffer queued. A chunk has the sound record layout (header size, data size,
// frame count, the format at byte 48, the data after the header) and stays valid, unchanged, until the voice can no
// longer hold it: at least until the second next_chunk call after it was handed out. The voice that owns a source
// destroys it through owner_allocator (null: the sound system's allocator). Main thread only, unless a class says
// otherwise.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;
class StreamSource;

struct StreamChunk {
    const void *chunk; // null: nothing to play this time
    bool ended;        // true: the voice's data is over (or failed, logged by the source)
};

// Called as a feed is destroyed: (context, the source, its user value).
using StreamSourceCallback = void (*)(void *context, StreamSource *source, uintptr_t user_value);

class StreamSource {
public:
    virtual ~StreamSource() = default;
    virtual StreamChunk next_chunk() = 0;
    // Appends n bytes of audio; null data ends the stream once the bytes already pushed are played.
    virtual void push(const void *data, u32 n) = 0;
    // The 68-byte chunk header that describes pushed data, or null for sources that describe their own chunks.
    virtual const void *format() = 0;
    // Whether the source decodes (Vorbis) and whether it reads a file; the sound system does not act on either.
    virtual bool decodes() = 0;
    virtual bool reads_file() = 0;
    virtual Allocator *owner_allocator() = 0;
    virtual void set_callback(void *context, StreamSourceCallback callback, uintptr_t user_value) = 0;
    virtual void set_user_value(uintptr_t value) = 0;
    virtual uintptr_t user_value() = 0;
};

} // namespace ironfern
