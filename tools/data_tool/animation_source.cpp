/*
 * Compiles the config text of an animation clip into the engine's clip bytes. The unit's bones and
 * the clip's length are settled first, since all later checks lean on them; then each bone starts
 * at its pose in the unit, the keyed channels are laid over that, and the events are added and
 * sorted. One SourceText is shared by all steps and gathers the failures: a bad key, bone or event
 * is reported and skipped, so a single run can name several mistakes. The caller's bytes are
 * replaced only at the very end, so a refused source leaves them as they were.
 */
#include "animation_source.h"

#include "foundation/id_string.h"
#include "source_values.h"
#include "writers/animation_writer.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace ironfern::data_tool {

namespace animation_source_detail {

// The member's finite number; false (reported) when present and not that, or when required and absent.
bool number(SourceText &source, const ConfigValue &object, const std::string &path, const char *key, f32 &out)
{
    const ConfigValue *value = object.find_member(key);
    if (!value || value->is_nil()) {
        // A missing member has no place of its own, so the object that lacks it is named, for
        // example "events[2]". The root's path is empty, and there the key itself stands in.
        source.fail(path.empty() ? key : path, std::string("\"") + key + "\" is missing");
        return false;
    }
    const f32 x = f32(value->number());
    // The test is on the f32, so a number that is finite in the text but too large for an f32,
    // such as 1e39, is refused too.
    if (!value->is_number() || !std::isfinite(x)) {
        source.fail(key_path(path, key), "not a finite number");
        return false;
    }
    out = x;
    return true;
}

// A time of the clip: from 0 to its length.
bool clip_time(SourceText &source, const ConfigValue &object, const std::string &path, f32 length, f32 &out)
{
    if (!number(source, object, path, "time", out))
        return false;
    // Both ends are allowed: in a clip of length 2, keys at 0 and at 2 are fine.
    if (out < 0.0f || out > length) {
        source.fail(key_path(path, "time"), "a time of the clip is from 0 to its length");
        return false;
    }
    return true;
}

// One channel's keys, ascending in time, with `n` numbers each (4: a rotation, normalised here). A key at time 0
// is the channel's start value (the clip's initial block holds it); each is handed to `add` in order.
template <class Add>
void read_channel(SourceText &source, const ConfigValue &bone, const std::string &bone_path, const char *channel, u32 n,
                  f32 length, Add add)
{
    // Without an array nothing is handed to `add`, and the channel keeps the start value it
    // already has.
    const ConfigValue *keys = source.array(bone, bone_path, channel);
    if (!keys)
        return;
    static const char *const KEY_KEYS[] = {"time", "value", nullptr};
    const std::string channel_path = key_path(bone_path, channel);
    // Lies below every time clip_time lets through, so a first key at time 0 passes the ascending
    // test.
    f32 last = -1.0f;
    for (u32 i = 0; i < keys->array_size(); ++i) {
        const std::string path = channel_path + "[" + std::to_string(i) + "]";
        const ConfigValue &key = (*keys->array())[i];
        if (!key.is_object()) {
            source.fail(path, "a key is an object ({ time = 1, value = [...] })");
            continue;
        }
        source.only_keys(key, path, "a key", KEY_KEYS);
        // Four slots serve both sizes; with n = 3 the last one stays 0 and the callers for
        // position and scale do not read it.
        f32 time = 0.0f, value[4] = {0, 0, 0, 0};
        if (!clip_time(source, key, path, length, time))
            continue;
        if (!key.find_member("value")) {
            source.fail(path, "\"value\" is missing");
            continue;
        }
        if (!source.numbers(key, path, "value", n, value))
            continue;
        // The decoder's curve through a key and the next divides by the time between them.
        if (time <= last) {
            source.fail(key_path(path, "time"), "keys of a channel ascend in time");
            continue;
        }
        // Moves on only for a key that passed the tests above, so a refused key does not disturb
        // the next comparison: of the times 0, 2, 1, 3 only the 1 is reported, as 3 is compared
        // with 2.
        last = time;
        if (n == 4) {
            const f32 norm =
                std::sqrt(value[0] * value[0] + value[1] * value[1] + value[2] * value[2] + value[3] * value[3]);
            // Written as a negation so that a NaN norm fails as well. The isfinite part catches
            // components so large that their squares overflow. What passes can be divided by: [0,
            // 0, 0, 2] has norm 2 and becomes [0, 0, 0, 1].
            if (!(norm > 1e-6f && std::isfinite(norm))) {
                source.fail(key_path(path, "value"), "a rotation quaternion cannot be zero");
                continue;
            }
            for (f32 &v : value)
                v /= norm;
        }
        add(time, value);
    }
}

} // namespace animation_source_detail

bool compile_animation_source(const std::string &relative, const FindBones &find_bones, std::vector<u8> &in_out_bytes)
{
    namespace asd = animation_source_detail;
    // Works on a copy of the bytes, so in_out_bytes can stay untouched until the clip is written.
    SourceText source(relative, std::string(in_out_bytes.begin(), in_out_bytes.end()));
    if (!source.ok())
        return false;
    const ConfigValue &root = source.root();
    static const char *const CLIP_KEYS[] = {"unit", "length", "bones", "events", nullptr};
    static const char *const BONE_KEYS[] = {"name", "position", "rotation", "scale", nullptr};
    static const char *const EVENT_KEYS[] = {"time", "name", nullptr};
    source.only_keys(root, "", "a clip", CLIP_KEYS);

    std::string unit_name;
    const std::vector<UnitBone> *unit_bones = nullptr;
    if (source.text(root, "", "unit", true, unit_name)) {
        unit_bones = find_bones(unit_name);
        if (!unit_bones)
            source.fail("unit",
                        "no unit \"" + unit_name + "\" with bones (a \"" + unit_name + ".unit\" source listing bones)");
    }
    f32 length = 0.0f;
    if (asd::number(source, root, "", "length", length) && !(length > 0.0f)) {
        source.fail("length", "a clip lasts longer than 0 seconds");
        length = 0.0f;
    }
    // Nothing below can be checked without these: the bone list is dereferenced and the length is
    // the upper limit of each time.
    if (!unit_bones || !source.ok())
        return false;

    // clip.bones runs parallel to unit_bones, so one index serves both. Filling in the unit's pose
    // here is what gives a channel without a key at time 0 its start value.
    test::AnimationClipDesc clip = test::animation_clip(u32(unit_bones->size()), length);
    for (u32 b = 0; b < unit_bones->size(); ++b) {
        const UnitBone &rest = (*unit_bones)[b];
        clip.bones[b].position = rest.position;
        clip.bones[b].rotation = rest.rotation;
        clip.bones[b].scale = rest.scale;
    }
    // Indices of the bones already listed. read_channel checks the order of times only within one
    // entry, so a second entry for a bone could bring in keys that break the ascending order of
    // its channels.
    std::set<u32> keyed;
    const ConfigValue *bones = source.array(root, "", "bones");
    for (u32 i = 0; bones && i < bones->array_size(); ++i) {
        const std::string path = "bones[" + std::to_string(i) + "]";
        const ConfigValue &bone = (*bones->array())[i];
        if (!bone.is_object()) {
            source.fail(path, "a bone is an object ({ name = \"...\", position = [...] })");
            continue;
        }
        source.only_keys(bone, path, "a bone", BONE_KEYS);
        std::string name;
        if (!source.text(bone, path, "name", true, name))
            continue;
        u32 index = 0;
        // Ends at size() when no name matches, which the test below reports.
        while (index < unit_bones->size() && (*unit_bones)[index].name != name)
            ++index;
        if (index == unit_bones->size()) {
            source.fail(key_path(path, "name"), "\"" + unit_name + "\" has no bone named \"" + name + "\"");
            continue;
        }
        if (!keyed.insert(index).second) {
            source.fail(key_path(path, "name"), "a second entry for the bone \"" + name + "\"");
            continue;
        }
        test::AnimationBoneInitial &start = clip.bones[index];
        // The key at time 0 overwrites the start pose and is not stored as a key; later ones are
        // stored with the bone's index. Position keys at 0, 1 and 2 thus give one start value and
        // two entries in position_keys.
        asd::read_channel(source, bone, path, "position", 3, length, [&](f32 time, const f32 *v) {
            const Vector3 p = {v[0], v[1], v[2]};
            if (time == 0.0f)
                start.position = p;
            else
                clip.position_keys.push_back({index, time, p});
        });
        // These four numbers arrive already normalised by read_channel, so both the start value
        // and the stored keys are unit quaternions.
        asd::read_channel(source, bone, path, "rotation", 4, length, [&](f32 time, const f32 *v) {
            const Quaternion q = {v[0], v[1], v[2], v[3]};
            if (time == 0.0f)
                start.rotation = q;
            else
                clip.rotation_keys.push_back({index, time, q});
        });
        asd::read_channel(source, bone, path, "scale", 3, length, [&](f32 time, const f32 *v) {
            const Vector3 s = {v[0], v[1], v[2]};
            if (time == 0.0f)
                start.scale = s;
            else
                clip.scale_keys.push_back({index, time, s});
        });
    }

    const ConfigValue *events = source.array(root, "", "events");
    for (u32 i = 0; events && i < events->array_size(); ++i) {
        const std::string path = "events[" + std::to_string(i) + "]";
        const ConfigValue &event = (*events->array())[i];
        if (!event.is_object()) {
            source.fail(path, "an event is an object ({ time = 1, name = \"...\" })");
            continue;
        }
        source.only_keys(event, path, "an event", EVENT_KEYS);
        f32 time = 0.0f;
        std::string name;
        // The time's result is kept and tested after the name is read, so an event with both wrong
        // has both reported.
        const bool timed = asd::clip_time(source, event, path, length, time);
        if (source.text(event, path, "name", true, name) && timed)
            clip.events.push_back({time, IdString32(name.c_str()).id});
    }
    // The clip's event table ascends in time; equal times keep the source's order.
    std::stable_sort(
        clip.events.begin(), clip.events.end(),
        [](const test::AnimationEventDesc &a, const test::AnimationEventDesc &b) { return a.time < b.time; });
    // Last gate: bones and events were skipped on failure, so the clip may be incomplete here and
    // must not be written.
    if (!source.ok())
        return false;
    in_out_bytes = test::write_animation_clip(clip);
    return true;
}

} // namespace ironfern::data_tool
