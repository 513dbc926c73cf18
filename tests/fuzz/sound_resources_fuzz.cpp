// The "sonella_master" and "sonella_bank" resources. The first byte chooses the reader (even: master, odd: bank),
// the rest is the resource's bytes, loaded through the type's load callback as the loader thread does. Whatever the
// load keeps is read the way the sound system reads it: every table, node, child, condition, modulation chain and
// curve of a master, every record, format and resident data byte of a bank, which the address sanitizer watches.
#include "checked_allocator.h"
#include "foundation/id_string.h"
#include "fuzz_target.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "sound/sound_bank_resource.h"
#include "sound/sound_master_resource.h"
#include "sound/sound_parameters.h"

#include <cfloat>

namespace sound_resources_fuzz {

using namespace ironfern;

constexpr const char *NAME = "sound_resources";

volatile f32 g_sink;

void read_master(const SoundMasterResource &m)
{
    f32 sum = 0.0f;
    const SoundParameterValue parameters[] = {{SOUND_DISTANCE_PARAMETER, 3.0f}, {7, 1.0f}, {7, FLT_MAX}, {8, -2.0f}};
    for (u32 b = 0; b < m.bus_count(); ++b)
        sum += m.bus(b).volume + f32(m.find_bus(m.bus(b).name));
    for (u32 c = 0; c < m.curve_count(); ++c)
        sum += evaluate_curve(m.curve_points(c), m.curve(c).point_count, 0.5f);
    for (u32 n = 0; n < m.node_count(); ++n) {
        switch (m.node_type(n)) {
        case SOUND_NODE_SOUND: {
            const SoundNodeSound &sound = m.node<SoundNodeSound>(n);
            const u32 curve = sound.attenuation_curve;
            sum += attenuation(m.curve_points(curve), m.curve(curve).point_count, 2.0f, sound.maximum_distance);
            sum += m.bus(sound.bus).pitch;
            const SoundModulationResult result = modulate(m, sound.first_modulation, parameters, 4);
            sum += result.gain + result.ratio;
            break;
        }
        case SOUND_NODE_RANDOM: {
            SoundNodeRandom &random = m.node<SoundNodeRandom>(n);
            for (u32 c = 0; c < random.child_count; ++c)
                sum += f32(m.node_type(m.random_child(n, c).node));
            random.last_chosen = random.child_count;
            break;
        }
        case SOUND_NODE_DELAY: sum += m.node<SoundNodeDelay>(n).delay; break;
        case SOUND_NODE_SWITCH:
            for (u32 c = 0; c < m.node<SoundNodeSwitch>(n).child_count; ++c) {
                const SoundSwitchChild &child = m.switch_child(n, c);
                sum += f32(m.node_type(child.node));
                sum += switch_condition_holds(m.switch_conditions(n), child.condition, parameters, 4) ? 1.0f : 0.0f;
            }
            break;
        case SOUND_NODE_SUSTAIN: {
            const SoundNodeSustain &sustain = m.node<SoundNodeSustain>(n);
            sum += f32(m.node_type(sustain.loop));
            if (sustain.intro != SOUND_NONE)
                sum += f32(m.node_type(sustain.intro));
            if (sustain.outro != SOUND_NONE)
                sum += f32(m.node_type(sustain.outro));
            break;
        }
        default: fuzz::fuzz_fail(NAME, "a node of unknown type was accepted");
        }
    }
    for (u32 e = 0; e < m.event_count(); ++e) {
        if (m.find_event(m.event_name(e)) == SOUND_NONE)
            fuzz::fuzz_fail(NAME, "an accepted event table does not find its own event");
        for (u32 a = 0; a < m.event(e).action_count; ++a)
            sum += f32(m.node_type(m.event_action(e, a).node));
    }
    for (u32 e = 0; e < m.environment_count(); ++e) {
        if (m.find_environment(m.environment_name(e)) == SOUND_NONE)
            fuzz::fuzz_fail(NAME, "an accepted environment table does not find its own environment");
        sum += m.environment(e).decay_time;
    }
    g_sink = sum;
}

void read_bank(const SoundBankResource &bank)
{
    u32 sum = 0;
    for (u32 s = 0; s < bank.sound_count(); ++s) {
        const SoundBankEntry &entry = bank.entry(s);
        const SoundWaveFormat format = bank.format(s);
        if (format.channels < 1 || format.channels > 8 || !format.sample_rate || !format.block_align)
            fuzz::fuzz_fail(NAME, "a sound with a bad format was kept");
        const SoundRecordHeader &header = bank.header(s);
        if (entry.stream_size == 0 && header.data_size)
            sum += bank.audio(s)[0] + bank.audio(s)[header.data_size - 1];
        sum += header.frame_count;
    }
    g_sink = f32(sum);
}

} // namespace sound_resources_fuzz

IRONFERN_FUZZ_TARGET(sound_resources)
{
    using namespace ironfern;
    using namespace sound_resources_fuzz;
    if (size < 1)
        return;
    const bool bank = data[0] & 1;
    fuzz::CheckedAllocator allocator(NAME);
    void *loaded = nullptr;
    {
        SharedRef<InputStream> memory =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data + 1, size - 1), allocator);
        StreamReader reader(allocator, memory);
        loaded = bank ? load_sound_bank_resource(nullptr, IdString64("fuzz").id, reader, allocator, nullptr)
                      : load_sound_master_resource(nullptr, IdString64("fuzz").id, reader, allocator, nullptr);
    }
    if (!loaded)
        return;
    if (bank)
        read_bank(SoundBankResource(loaded));
    else
        read_master(SoundMasterResource(loaded));
    allocator.deallocate(loaded);
}
