// The source forms of the sound resources, config text compiled through the writers' library.
// A ".sonella_master" source:
//   parameters = ["speed"]                                    (the names conditions and modulations may read;
//                                                              "distance" is always there)
//   buses = [{ name = "master" } { name = "sfx" parent = "master" volume = -3 pitch = 0 reverb_volume = 0 }]
//   curves = [{ name = "fade" points = [[0, 1], [1, 0]] }]   (x ascending, at least one point)
//   environments = [{ name = "hall" decay_time = 2 room = -1000 ... }]   (the 13 reverb fields, zero when absent)
//   events = [{ name = "tone" instance_limit = 4 steal = "oldest" maximum_distance = 30
//               actions = [{ play = <node> delay = 0 follow = true stop_with_owner = false }
//                          { stop = "node name" } { release = "..." } { pause = "..." fade = 0.5 } { resume = ... }] }]
// A node is an object with one of:
//   sound = "sounds/tone"  bus = "sfx"  curve = "fade"  loop = false  volume = [min, max]  pitch = [min, max]
//       reverb_send = 0  maximum_distance = 50  spread = 0  focus = 1  centre_share = 0
//       modulations = [{ parameter = "speed" target = "volume" range = 10 points = [[0, 0], [1, -6]] }]
//   random = [{ node = <node> weight = 1 }]  no_repeat = true
//   delay = 0.5
//   switch = [{ node = <node> when = [[{ parameter = "speed" is = "<" value = 2 }]] }]   (groups of terms; no
//       "when": always; "is" one of == != < <= > >=)
//   sustain = { intro = <node> loop = <node> outro = <node> intro_threshold = 0 ... outro_fade_in = 0 }
// and may carry name = "..." for the stop, release, pause and resume actions to name it. Sound names are the
// resource names of the sound files a bank lists (their path without the extension), hashed as 64-bit ids.
// A ".sonella_bank" source lists sound files of the source tree:
//   sounds = [{ file = "sounds/tone.wav" } { file = "sounds/loop.ogg" } { file = "sounds/music.ogg" stream = true }]
// PCM ".wav" files become PCM records, ".ogg" files (which must open as Ogg Vorbis) Vorbis records, resident unless
// "stream" is true: a streamed ".ogg" keeps its header pages in its record and the rest in the bank's stream data,
// which the sound plays from through its range {stream offset, stream size}.
// The compiled bytes are read back through the engine's checks. A refused source names the file, the line and the
// key on stderr and answers false. Plain functions, one thread.
#pragma once

#include "foundation/types.h"

#include <filesystem>
#include <string>
#include <vector>

namespace ironfern::data_tool {

struct SoundSourceSummary {
    std::vector<std::string> names; // events of a master, sounds of a bank
};

// The text of a ".sonella_master" source -> the resource's bytes, in place.
bool compile_sound_master_source(const std::string &relative, std::vector<u8> &in_out_bytes,
                                 SoundSourceSummary *out_summary = nullptr);

// The text of a ".sonella_bank" source at root/relative -> the resource's bytes, in place, and its stream data
// (empty when no sound streams).
bool compile_sound_bank_source(const std::string &relative, const std::filesystem::path &root,
                               std::vector<u8> &in_out_bytes, SoundSourceSummary *out_summary = nullptr,
                               std::vector<u8> *out_stream = nullptr);

} // namespace ironfern::data_tool
