/*
 * Plays clips through two packed sets: players, which callers hold by handle, and instances, which
 * own a decoder and a pose and are shared by reference count. Between updates advance and set_time
 * only record wishes on a player. Then update splits off players that no longer fit their
 * instance, averages the remaining targets into one time per instance, samples the instances in
 * jobs and writes the results back to both sets. References into a set last only until its next
 * add or remove, so the code passes handles or looks records up again.
 */
#include "animation/animation_player.h"

#include "animation/animation_pose.h"
#include "animation/animation_resource.h"
#include "animation/clip_decoder.h"
#include "animation/sample_clip.h"
#include "foundation/array.h"
#include "foundation/hash_map.h"
#include "foundation/job_decl.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/temp_allocator.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace ironfern {

namespace animation_player_detail {

// One caller's clock on a clip. `time` is where this player wants to be, which may differ from the
// time its instance was sampled at. pending_delta and the jump fields collect requests until
// update consumes them.
struct ClipPlayer {
    f64 time;
    u32 loop_count;
    f32 pending_delta;
    u8 jumped;
    f64 jump_time;
    u32 bones;
    ClipPlayerSettings settings;
    u32 instance;
};

// The decoding state that its players share. The decoder and the pose are owned through raw
// pointers and freed by destroy_instance_data alone, so a plain copy of the record aliases them.
// The clip is borrowed and key_data points into it: its bytes must stay in place while an instance
// exists. `stream` is the position the next sample continues from.
struct ClipInstance {
    u32 ref_count;
    const AnimationResource *resource;
    const u8 *stream;
    const u8 *key_data;
    const u8 *curve_keys;
    u32 bone_count;
    u32 curve_count;
    f32 length;
    u8 loops;
    ClipDecoder *decoder;
    AnimationPose *pose;
    f64 time;
};

// Dense records with stable u32 handles; removal moves the last record into the gap and frees the handle.
template <class T> class PackedSet {
public:
    explicit PackedSet(Allocator &allocator) : m_sparse(allocator), m_dense_to_handle(allocator), m_records(allocator)
    {
    }

    u32 add(const T &record)
    {
        // The free handles form a chain through m_sparse that ends in the value m_sparse.size().
        // Reaching that value means no handle is free and a new one is made. The array grows only
        // while the chain is empty, so a stored end value stays correct.
        const u32 handle = m_free_head;
        const u32 dense = m_records.size();
        if (handle == m_sparse.size()) {
            m_sparse.push_back(dense);
            m_free_head = m_sparse.size();
        } else {
            m_free_head = m_sparse[handle];
            m_sparse[handle] = dense;
        }
        m_records.push_back(record);
        m_dense_to_handle.push_back(handle);
        return handle;
    }

    // With handles 0, 1 and 2 live, remove(0) moves the record of handle 2 to dense place 0, sets
    // m_sparse[2] to 0 and makes handle 0 the head of the free chain. The next add returns handle
    // 0 again, so a removed handle must not be kept.
    void remove(u32 handle)
    {
        const u32 dense = m_sparse[handle];
        const u32 last = m_records.size() - 1;
        if (dense != last) {
            m_records[dense] = m_records[last];
            const u32 moved = m_dense_to_handle[last];
            m_dense_to_handle[dense] = moved;
            m_sparse[moved] = dense;
        }
        m_records.pop_back();
        m_dense_to_handle.pop_back();
        m_sparse[handle] = m_free_head;
        m_free_head = handle;
    }

    T &operator[](u32 handle) { return m_records[m_sparse[handle]]; }
    const T &operator[](u32 handle) const { return m_records[m_sparse[handle]]; }
    u32 dense_index(u32 handle) const { return m_sparse[handle]; }
    u32 size() const { return m_records.size(); }
    // Dense places run from 0 to size() - 1 without gaps, but a removal can change which record
    // sits at a place.
    T &at_dense(u32 i) { return m_records[i]; }
    u32 handle_at(u32 i) const { return m_dense_to_handle[i]; }

private:
    // For a live handle its dense place, for a free one the next free handle.
    Array<u32> m_sparse;
    Array<u32> m_dense_to_handle;
    u32 m_free_head = 0;
    Array<T> m_records;
};

// What the players of one instance ask of it in one update, stored at the instance's dense place.
struct Aggregate {
    u32 bones;
    u8 has_previous;
    f64 previous;
    f64 time;
};

// Item i reads input i and writes output i, and each instance has its own decoder and pose, so
// slices can run at the same time.
void sample_clips_kernel(JobDecl *slice)
{
    for (u32 i = 0; i < slice->item_count; ++i)
        sample_clip(*slice->at<ClipSampleInput>(0, i), *slice->at<ClipSampleOutput>(1, i));
}

} // namespace animation_player_detail

using namespace animation_player_detail;

struct AnimationPlayer::Impl {
    explicit Impl(Allocator &backing)
        : allocator("animation_player", backing, 1), players(allocator), instances(allocator),
          by_resource(allocator), job("animation_player_job")
    {
    }

    // Declared first: the sets and the map allocate from it, so it must be constructed before them
    // and destroyed after them.
    ProxyAllocator allocator;
    PackedSet<ClipPlayer> players;
    PackedSet<ClipInstance> instances;
    // Handles of the live instances of each clip, keyed by the clip's address. play searches these
    // lists, so a handle must leave its list before its instance is removed.
    HashMap<u64, Array<u32>, U64KeyHash> by_resource;
    JobDecl job;

    static u64 key_of(const AnimationResource *resource) { return u64(reinterpret_cast<uintptr_t>(resource)); }

    u32 create_instance(const AnimationResource &clip, bool loops)
    {
        const AnimationResource::Sections sections = clip.sections();
        ClipInstance instance = {};
        // This one reference is the creating player's; play does not add another.
        instance.ref_count = 1;
        instance.resource = &clip;
        instance.curve_keys = sections.curve_keys;
        instance.key_data = sections.key_data;
        instance.bone_count = clip.bone_count();
        instance.curve_count = clip.curve_count();
        instance.length = clip.length();
        instance.loops = loops;
        instance.decoder = ClipDecoder::create(allocator, instance.bone_count, instance.curve_count);
        // The table copies the keys bytewise: the table in the resource need not be aligned.
        instance.pose = allocator.make_new<AnimationPose>(allocator, instance.bone_count, instance.curve_count,
                                                          reinterpret_cast<const u64 *>(sections.curve_keys));
        // The returned position is where the first sample starts reading keys.
        instance.stream = instance.decoder->reset(instance.key_data);
        instance.time = 0.0;
        const u32 handle = instances.add(instance);
        by_resource.get_or_insert(key_of(&clip)).push_back(handle);
        return handle;
    }

    void destroy_instance_data(ClipInstance &instance)
    {
        ClipDecoder::destroy(allocator, instance.decoder);
        allocator.make_delete(instance.pose);
    }

    void drop_from_resource_list(const AnimationResource *resource, u32 handle)
    {
        const u64 key = key_of(resource);
        const u32 slot = by_resource.find(key);
        if (slot == by_resource.END)
            return;
        Array<u32> &list = by_resource.value(slot);
        for (u32 i = 0; i < list.size(); ++i) {
            if (list[i] != handle)
                continue;
            // Closing the gap by shifting keeps the list in order of creation, which decides ties
            // in play.
            for (u32 j = i + 1; j < list.size(); ++j)
                list[j - 1] = list[j];
            list.pop_back();
            break;
        }
        if (list.empty())
            by_resource.remove(key);
    }

    // Gives one player a private copy of its instance at the same time and decoding state. The
    // record is copied by value and the old one looked up by handle each time, because adding to
    // the set may move its records. The player reference stays good, as the player set is not
    // changed here.
    void split(u32 player_handle)
    {
        ClipPlayer &player = players[player_handle];
        const u32 old_handle = player.instance;
        ClipInstance copy = instances[old_handle];
        instances[old_handle].ref_count -= 1;
        copy.ref_count = 1;
        // The copied record still points at the old decoder and pose. Both are replaced before it
        // is added, or two instances would free the same objects.
        copy.decoder = ClipDecoder::create(allocator, copy.bone_count, copy.curve_count);
        copy.decoder->copy(*instances[old_handle].decoder);
        // Starts without bones; the copy below allocates the arrays at the size it needs.
        copy.pose = allocator.make_new<AnimationPose>(allocator, 0, 0, nullptr);
        copy.pose->copy(*instances[old_handle].pose);
        const u32 handle = instances.add(copy);
        player.instance = handle;
        by_resource.get_or_insert(key_of(copy.resource)).push_back(handle);
    }
};

AnimationPlayer::AnimationPlayer(JobManager &job_manager)
    : m_job_manager(&job_manager), m_impl(nullptr)
{
    Allocator &backing = *default_allocator();
    m_impl = backing.make_new<Impl>(backing);
}

// The instance records hold raw pointers, so their decoders and poses are freed while the
// allocator inside Impl still exists.
AnimationPlayer::~AnimationPlayer()
{
    for (u32 i = 0; i < m_impl->instances.size(); ++i)
        m_impl->destroy_instance_data(m_impl->instances.at_dense(i));
    m_impl->allocator.backing().make_delete(m_impl);
}

// Joins a running instance of the same clip and loop flag if one lies in the start window, or
// creates one. Of several it takes the one nearest the window's end: with max_start_time 0.2 and
// instances at 0.05 and 0.15, the second is chosen. An instance still at time 0 does not qualify,
// so players started before their first update each get their own.
u32 AnimationPlayer::play(const AnimationResource &clip, bool loops, const ClipPlayerSettings &settings)
{
    Impl &s = *m_impl;
    Array<u32> &list = s.by_resource.get_or_insert(Impl::key_of(&clip));
    u32 chosen = NO_PLAYER;
    f32 best = 0.0f;
    for (u32 handle : list) {
        const ClipInstance &instance = s.instances[handle];
        if (bool(instance.loops) != loops || !(instance.time > 0.0) ||
            !(instance.time < f64(settings.max_start_time)))
            continue;
        const f32 distance = std::fabs(to_decoder_time(instance.time - f64(settings.max_start_time)));
        if (chosen == NO_PLAYER || distance < best) {
            chosen = handle;
            best = distance;
        }
    }
    if (chosen != NO_PLAYER) {
        s.instances[chosen].ref_count += 1;
    } else {
        // The lookup above may have left an empty list; create_instance fills it.
        chosen = s.create_instance(clip, loops);
    }
    // The player's clock starts at 0 even when it joins an instance at 0.15. That gap counts as
    // drift in the next update, so a max_drift below it splits the player off again at once.
    ClipPlayer player = {};
    player.bones = s.instances[chosen].bone_count;
    player.settings = settings;
    player.instance = chosen;
    return s.players.add(player);
}

void AnimationPlayer::stop(u32 player)
{
    Impl &s = *m_impl;
    const u32 handle = s.players[player].instance;
    ClipInstance &instance = s.instances[handle];
    if (--instance.ref_count == 0) {
        // The order matters: the list and the owned data are released while `instance` still
        // refers to this record, since remove may move another record into its place.
        s.drop_from_resource_list(instance.resource, handle);
        s.destroy_instance_data(instance);
        s.instances.remove(handle);
    }
    s.players.remove(player);
}

// Deltas add up over several calls; nothing moves until update.
void AnimationPlayer::advance(u32 player, f32 dt) { m_impl->players[player].pending_delta += dt; }

// Leaves pending_delta alone, so an advance made before or after the jump in the same frame is
// still added to t.
void AnimationPlayer::set_time(u32 player, f64 t)
{
    ClipPlayer &p = m_impl->players[player];
    p.time = t;
    p.jump_time = t;
    p.jumped = 1;
}

void AnimationPlayer::set_time_and_loops(u32 player, f64 t, u32 loops)
{
    set_time(player, t);
    m_impl->players[player].loop_count = loops;
}

// Limits only this player's wish: a shared instance samples the largest count among its players.
void AnimationPlayer::set_bones_lod(u32 player, u32 bones)
{
    ClipPlayer &p = m_impl->players[player];
    // The pose and the decoder hold the clip's bones only.
    const u32 clip_bones = m_impl->instances[p.instance].bone_count;
    p.bones = bones < clip_bones ? bones : clip_bones;
}

f32 AnimationPlayer::length(u32 player) const
{
    return m_impl->instances[m_impl->players[player].instance].length;
}

AnimationPlayer::Time AnimationPlayer::time(u32 player) const
{
    const ClipPlayer &p = m_impl->players[player];
    return {m_impl->instances[p.instance].time, p.loop_count};
}

AnimationPlayer::State AnimationPlayer::state(u32 player) const
{
    const ClipPlayer &p = m_impl->players[player];
    const ClipInstance &i = m_impl->instances[p.instance];
    return {i.time, p.loop_count, i.loops != 0};
}

// The view points into the instance's pose. Fetch it again after an update, which may have split
// the player off to another pose.
PoseView AnimationPlayer::pose(u32 player)
{
    return m_impl->instances[m_impl->players[player].instance].pose->view();
}

AnimationPlayer::Events AnimationPlayer::take_events(u32 player)
{
    ClipDecoder &decoder = *m_impl->instances[m_impl->players[player].instance].decoder;
    // The count is read before it is set to zero, which is what empties the list for the other
    // players of the instance.
    const Events events = {decoder.event_count(), decoder.events()};
    decoder.set_event_count(0);
    return events;
}

// Advances all players by their pending deltas and samples each instance once. The instance set
// may grow only in the first step; from then on a dense place identifies the same instance in the
// aggregates, inputs and outputs.
void AnimationPlayer::update(const AnimationClipCallback *callback)
{
    Impl &s = *m_impl;
    const u32 player_count = s.players.size();
    if (player_count == 0)
        return;
    // 1. Players that jumped or drifted too far leave their shared instance.
    for (u32 i = 0; i < s.players.size(); ++i) {
        ClipPlayer &p = s.players.at_dense(i);
        const ClipInstance &instance = s.instances[p.instance];
        // The count is read afresh for each player, since earlier splits lower it. When both
        // players of an instance jump, the first leaves and the second keeps it alone. After this
        // loop a jumped player therefore shares with nobody.
        if (instance.ref_count > 1 &&
            (p.jumped || std::fabs(to_decoder_time(instance.time - p.time)) > p.settings.max_drift))
            s.split(s.players.handle_at(i));
    }

    // 2.
    TempAllocator temp;
    // Taken after the splits, so the new instances are sampled in this update too.
    const u32 n = s.instances.size();
    Array<ClipSampleInput> inputs(temp);
    Array<ClipSampleOutput> outputs(temp);
    Array<Aggregate> aggregates(temp);
    inputs.resize(n);
    outputs.resize(n);
    aggregates.resize(n);
    std::memset(aggregates.data(), 0, u64(n) * sizeof(Aggregate));

    // 3. Each instance moves to the mean of its players' targets.
    for (u32 i = 0; i < player_count; ++i) {
        ClipPlayer &p = s.players.at_dense(i);
        const u32 dense = s.instances.dense_index(p.instance);
        const ClipInstance &instance = s.instances.at_dense(dense);
        Aggregate &a = aggregates[dense];
        // One pose serves all players of the instance, so it needs the highest bone count among
        // them.
        if (p.bones > a.bones)
            a.bones = p.bones;
        if (p.jumped) {
            a.has_previous = 1;
            // The jump target itself becomes the previous time, before the pending delta is added:
            // set_time 5.0 with advance 0.1 gives previous 5.0 and time 5.1. Plain assignment is
            // enough here because the instance has no other player.
            a.previous = p.jump_time;
            p.time += f64(p.pending_delta);
            a.time = p.time;
        } else {
            // Each player asks for the instance time plus its own delta plus a tenth of its gap.
            // With the instance at 1.0, deltas of 0.1 and players at 1.2 and 0.9, the targets are
            // 1.12 and 1.09 and the instance moves to 1.105. A negative target counts as 0 before
            // the division.
            const f64 target = instance.time + f64(p.pending_delta) + f64(0.1f) * (p.time - instance.time);
            a.time += (target > 0.0 ? target : 0.0) / f64(instance.ref_count);
            p.time += f64(p.pending_delta);
        }
    }

    // 4.
    for (u32 i = 0; i < n; ++i) {
        ClipInstance &instance = s.instances.at_dense(i);
        const Aggregate &a = aggregates[i];
        // The inputs carry raw pointers into the clip, the pose and the decoder, so no instance
        // may be added, removed or split until the jobs are done.
        inputs[i] = {a.time,
                     instance.length,
                     a.bones,
                     instance.stream,
                     instance.resource->bytes() + instance.resource->block_offset(),
                     instance.key_data,
                     instance.pose->rotations(),
                     instance.pose->positions(),
                     instance.pose->scales(),
                     &instance.pose->curves(),
                     instance.decoder,
                     to_decoder_time(a.previous),
                     a.has_previous,
                     instance.loops};
    }

    // 5.
    s.job.clear();
    s.job.set_kernel(sample_clips_kernel);
    // The parameter numbers 0 and 1 are the ones the kernel passes to slice->at.
    s.job.set_parameter(0, {inputs.data(), sizeof(ClipSampleInput)}, 0);
    s.job.set_parameter(1, {outputs.data(), sizeof(ClipSampleOutput)}, 0);
    s.job.set_item_count(n);
    const i32 group = m_job_manager->run(s.job, {20, 10, 1});
    // The inputs and outputs live in this function's temporary memory, so the wait must come
    // before they are read or released.
    m_job_manager->wait(group);

    // 6.
    for (u32 i = 0; i < n; ++i) {
        ClipInstance &instance = s.instances.at_dense(i);
        instance.stream = outputs[i].stream;
        instance.time = outputs[i].time;
    }

    // 7.
    for (u32 i = 0; i < player_count; ++i) {
        ClipPlayer &p = s.players.at_dense(i);
        const u32 dense = s.instances.dense_index(p.instance);
        const ClipInstance &instance = s.instances.at_dense(dense);
        // Every player of a wrapped instance goes back by one length, even one that has not
        // reached the end itself. With length 2.0, a player at 1.98 goes to -0.02, which keeps its
        // distance to the instance unchanged for the drift test.
        if (outputs[dense].wrapped) {
            p.loop_count += 1;
            p.time -= f64(instance.length);
        }
        const f32 fidelity = p.settings.clock_fidelity;
        // A fidelity of 0 or below would divide by it: such a player is not pulled.
        if (instance.ref_count > 1 && fidelity != 1.0f && fidelity > 0.0f) {
            f32 d = to_decoder_time(instance.time - p.time);
            // With fidelity 0.8 and a delta of 0.1 the correction is held between -0.02 and 0.025,
            // so the player moves by 0.08 to 0.125, that is 0.8 to 1.25 times its own speed. A
            // player alone on its instance needs no pull, since there the instance follows the
            // player.
            const f32 hi = (1.0f - fidelity) * p.pending_delta / fidelity;
            const f32 lo = (fidelity - 1.0f) * p.pending_delta;
            if (d > hi)
                d = hi;
            else if (d < lo)
                d = lo;
            p.time += f64(d);
        }
        // Cleared after the limits above have used the delta and before the callback, so whatever
        // the callback requests waits for the next update.
        p.pending_delta = 0.0f;
        p.jumped = 0;
    }

    // Last, when no job reads the instances and nothing below holds on to them: the callback may play, stop and
    // advance players (a script's crossfade, a destroyed unit) as freely as between two updates.
    if (callback && callback->function)
        callback->function(callback->context, n);
}

u32 AnimationPlayer::player_count() const { return m_impl->players.size(); }
u32 AnimationPlayer::instance_count() const { return m_impl->instances.size(); }

} // namespace ironfern
