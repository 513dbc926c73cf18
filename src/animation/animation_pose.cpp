/*
 * Owns the arrays of one pose, allocated separately for rotations, positions and scales, together
 * with the curve table. Capacity and bone count are kept apart so that a pose can take copies of
 * different sizes and allocate only when it has to grow.
 */
#include "animation/animation_pose.h"

#include "foundation/allocator.h"

#include <cstring>

namespace ironfern {

namespace animation_pose_detail {

// Rounded up to a multiple of 16 bytes: if a Vector3 takes 12, three bones need 36 bytes and get
// 48.
u64 vector_block_size(u32 n) { return (u64(n) * sizeof(Vector3) + 15) & ~u64(15); }

template <class T> T *allocate_pose_array(Allocator &allocator, u64 size)
{
    // A pose without bones holds null arrays, hence the test for n before copying.
    if (size == 0)
        return nullptr;
    MemoryBlock block = allocator.allocate(size, 16);
    if (!block.pointer)
        allocation_failed(allocator, size, 16);
    return static_cast<T *>(block.pointer);
}

} // namespace animation_pose_detail

using namespace animation_pose_detail;

AnimationPose::AnimationPose(Allocator &allocator, u32 bones, u32 curves, const u64 *curve_keys)
    : m_allocator(&allocator), m_bone_count(bones), m_capacity(bones),
      m_rotations(allocate_pose_array<Quaternion>(allocator, u64(bones) * sizeof(Quaternion))),
      m_positions(allocate_pose_array<Vector3>(allocator, vector_block_size(bones))),
      m_scales(allocate_pose_array<Vector3>(allocator, vector_block_size(bones))),
      m_curves(allocator, curves, curve_keys)
{
    for (u32 i = 0; i < bones; ++i) {
        m_rotations[i] = Quaternion::identity();
        m_positions[i] = {0.0f, 0.0f, 0.0f};
        m_scales[i] = {1.0f, 1.0f, 1.0f};
    }
}

AnimationPose::~AnimationPose()
{
    m_allocator->deallocate(m_rotations);
    m_allocator->deallocate(m_positions);
    m_allocator->deallocate(m_scales);
}

void AnimationPose::copy(const AnimationPose &other)
{
    if (&other == this)
        return;
    const u32 n = other.m_bone_count;
    if (m_capacity < n) {
        // The old contents are about to be overwritten, so they are freed first and not carried
        // over. Capacity never shrinks.
        m_allocator->deallocate(m_rotations);
        m_allocator->deallocate(m_positions);
        m_allocator->deallocate(m_scales);
        m_rotations = allocate_pose_array<Quaternion>(*m_allocator, u64(n) * sizeof(Quaternion));
        m_positions = allocate_pose_array<Vector3>(*m_allocator, vector_block_size(n));
        m_scales = allocate_pose_array<Vector3>(*m_allocator, vector_block_size(n));
        m_capacity = n;
    }
    m_bone_count = n;
    if (n) {
        std::memcpy(m_rotations, other.m_rotations, u64(n) * sizeof(Quaternion));
        std::memcpy(m_positions, other.m_positions, u64(n) * sizeof(Vector3));
        std::memcpy(m_scales, other.m_scales, u64(n) * sizeof(Vector3));
    }
    // Values and keys share one byte array, so this replaces both.
    m_curves.bytes().assign(other.m_curves.bytes());
}

// The pointers go stale when a later copy grows the arrays.
PoseView AnimationPose::view() { return {m_bone_count, m_rotations, m_positions, m_scales, &m_curves}; }

} // namespace ironfern
