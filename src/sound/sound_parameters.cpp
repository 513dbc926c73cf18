/*
 * Decides which children of a switch node apply and how loud and how high a voice plays, from a
 * flat list of parameter values. Conditions are read as raw words relative to one area, as an OR
 * of groups that are each an AND of terms. Modulation walks a linked chain of records and turns
 * its sums into linear factors. Both paths keep no state between calls and check no offsets, so
 * the master must have passed its check first.
 */
#include "sound/sound_parameters.h"

#include "sound/sound_curve.h"
#include "sound/sound_master_resource.h"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace ironfern {
namespace sound_parameters_detail {

u32 area_word(const u8 *area, u64 offset)
{
    u32 value;
    std::memcpy(&value, area + offset, 4);
    return value;
}

bool term_holds(const SoundConditionTerm &term, const SoundParameterValue *parameters, u32 count)
{
    const SoundParameterValue *found = nullptr;
    for (u32 i = 0; i < count; ++i)
        if (parameters[i].id == term.parameter)
            found = &parameters[i];
    // Tested ahead of the comparison, because an unset value would otherwise satisfy "not equal"
    // and "greater".
    if (!found || found->value == FLT_MAX)
        return false;
    const f32 v = found->value;
    switch (term.comparison) {
    case SOUND_EQUAL: return v == term.value;
    case SOUND_NOT_EQUAL: return v != term.value;
    case SOUND_LESS: return v < term.value;
    case SOUND_LESS_EQUAL: return v <= term.value;
    case SOUND_GREATER: return v > term.value;
    case SOUND_GREATER_EQUAL: return v >= term.value;
    default: return false;
    }
}

} // namespace sound_parameters_detail

bool switch_condition_holds(const u8 *area, u32 condition, const SoundParameterValue *parameters, u32 count)
{
    namespace d = sound_parameters_detail;
    if (condition == SOUND_NONE)
        return true;
    const u32 groups = d::area_word(area, condition);
    for (u32 g = 0; g < groups; ++g) {
        // Group offsets count from the area's start, not from the condition. With condition 0,
        // group 1's offset is read at byte 8; if that is 40, its term count is at 40 and its
        // second term at 60.
        const u64 group = d::area_word(area, condition + 4 + 4ull * g);
        const u32 terms = d::area_word(area, group);
        bool holds = true;
        for (u32 t = 0; t < terms && holds; ++t) {
            SoundConditionTerm term;
            std::memcpy(&term, area + group + 4 + 16ull * t, sizeof term);
            holds = d::term_holds(term, parameters, count);
        }
        if (holds)
            return true;
    }
    return false;
}

SoundModulationResult modulate(const SoundMasterResource &master, u32 first, const SoundParameterValue *parameters,
                               u32 count)
{
    f32 volume = 0.0f;
    f32 pitch = 0.0f;
    for (u32 index = first; index != SOUND_NONE;) {
        const u32 current = index;
        const SoundModulation &record = master.modulation(current);
        // Advance before the skips below, or a skipped record would be visited forever.
        index = record.next;
        if (record.target != SOUND_MODULATION_VOLUME && record.target != SOUND_MODULATION_PITCH)
            continue;
        const SoundParameterValue *found = nullptr;
        for (u32 i = 0; i < count && !found; ++i)
            if (parameters[i].id == record.parameter)
                found = &parameters[i];
        if (!found)
            continue;
        const f32 value =
            evaluate_curve(master.modulation_points(current), record.point_count, found->value / record.range);
        (record.target == SOUND_MODULATION_VOLUME ? volume : pitch) += value;
    }
    // Sums of -20 dB and 1200 cents give gain 0.1 and ratio 2; an empty chain gives 1 and 1.
    return {std::pow(10.0f, volume / 20.0f), std::pow(2.0f, pitch / 1200.0f)};
}

} // namespace ironfern
