// The arithmetic with which blenders combine poses. Every operation works on views, keeps no state and runs on
// whichever thread runs the blender that calls it; n is the number of leading bones to process. Curve tables grow
// from their own allocators.
#pragma once

#include "animation/pose_view.h"

namespace ironfern {

// n bones and the whole curve table of source into target.
void copy_pose(PoseView &target, const PoseView &source, u32 n);
// Bone b of target becomes the mix of base's bone (share 1 - w) and its own (share w).
void blend_bone(const PoseView &base, PoseView &target, u32 b, f32 w);
// Folds sample with weight w into target, which holds the weighted average of poses whose weights sum to acc.
void blend_into_average(PoseView &target, f32 acc, const PoseView &sample, f32 w, u32 n);
// Adds the offset pose scaled by w (and per bone by bone_weights, when given).
void add_offset_pose(PoseView &target, const PoseView &offset, f32 w, const f32 *bone_weights, u32 n);
// Every key of base and target once, ascending; target's values weighted x, base's 1 - x. Written into target.
void merge_curve_values(const CurveValueTable &base, CurveValueTable &target, f32 x);

} // namespace ironfern
