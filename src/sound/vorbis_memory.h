// Opening stb_vorbis decoders on memory of an engine allocator: the decoder's lasting and temporary memory lives in
// one buffer taken from the allocator given, grown (up to a bound, so that a stream declaring huge code books is
// refused instead of exhausting memory) until the headers fit. Any thread; one decoder per call.
#pragma once

#include "foundation/types.h"

struct stb_vorbis;

namespace ironfern {

class Allocator;

struct VorbisHandle {
    stb_vorbis *decoder = nullptr;
    void *memory = nullptr; // the decoder's buffer, from the allocator it was opened with
    i32 error = 0;          // stb_vorbis's error code when decoder is null
};

// The Ogg stream of `size` bytes, all in memory.
VorbisHandle open_vorbis_memory(Allocator &allocator, const u8 *data, u32 size);
// The start of an Ogg stream pushed in pieces; out_consumed: bytes of the headers read.
VorbisHandle open_vorbis_pushdata(Allocator &allocator, const u8 *data, u32 size, u32 &out_consumed);
// Closes the decoder and gives its buffer back; the handle becomes empty.
void close_vorbis(Allocator &allocator, VorbisHandle &handle);

} // namespace ironfern
