// ".png" and ".dds" sources: each becomes the "texture" resource of its name (the 152-byte streaming header, then a
// DDS file) and, when it streams, the stream data that holds its larger mips, largest first.
// A PNG is read through libpng as 8-bit B, G, R, A, the engine's R8G8B8A8 DDS layout, and gets a full chain of mips,
// each a 2x2 box filter of the one above (on an odd edge the last texel averages what it covers). A DDS keeps the
// format and mips it holds. The optional sidecar "<name>.texture_settings", config text, says:
//   format = "R8G8B8A8"      the pixel format: a PNG gives only this one; a DDS must name the one it holds
//   mips_in_resource = 4     the smallest mips kept in the resource; the larger ones stream (default: all, no
//                            streaming); only a 2D texture of one layer streams, at most 16 mips in all
//   category = "world"       the streaming category's name
// Errors go to stderr naming the file, and the sidecar's line and key. Plain functions on the tool's only thread.
#pragma once

#include "foundation/types.h"

#include <string>
#include <vector>

namespace ironfern::data_tool {

inline constexpr const char *TEXTURE_SETTINGS_TYPE = "texture_settings";

// Whether files of this type are texture sources ("png", "dds").
bool is_texture_source_type(const std::string &type);

// relative names the source in messages; type is "png" or "dds"; settings_relative and settings are the sidecar's
// name and text (settings null: there is none). On success in_out_bytes holds the resource and out_stream its
// stream data (empty when it does not stream).
bool compile_texture_source(const std::string &relative, const std::string &type, std::vector<u8> &in_out_bytes,
                            const std::string &settings_relative, const std::string *settings,
                            std::vector<u8> &out_stream);

} // namespace ironfern::data_tool
