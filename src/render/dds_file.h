// Reading and writing DDS files ("DDS ", a 124-byte header, the pixel data) to and from a TextureDescription.
// read_dds checks the header against what the stream still holds before it allocates: a file it refuses leaves the
// description as it was and reads nothing past the header. The pixel data is one block from the given allocator
// (the caller owns it; the description's pointers point into it). Pixel bytes stay as the file holds them.
// write_dds writes two-dimensional textures of formats sized per pixel; cube, volume, block-compressed, PVRTC and
// UNKNOWN textures, and descriptions whose pointer list lacks a surface, are refused before anything is written.
// Plain functions, one thread per reader or stream.
#pragma once

#include "render/texture_description.h"

namespace ironfern {

class OutputStream;
class StreamReader;

inline constexpr const char *DDS_UNSUPPORTED = "Unsupported DDS type";
inline constexpr u32 DDS_MAX_DIMENSION = 16384;
inline constexpr u32 DDS_MAX_DEPTH = 2048;

// Null on success, else the reason ("Unsupported DDS type", or "Out of memory" when the pixel block could not be
// had). On success the format, image type, dimensions, layers and mip levels are set and one pointer per subresource
// is appended to description.data.
const char *read_dds(StreamReader &reader, TextureDescription &description, Allocator &pixel_allocator);

// False when the description is refused (nothing written) or the stream has failed.
bool write_dds(const TextureDescription &description, OutputStream &stream);

} // namespace ironfern
