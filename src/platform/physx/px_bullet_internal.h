// Conversions between the layer's value types and Bullet's (only for files of src/platform/physx/).
#pragma once

#include "platform/physx/px_types.h"

#include <LinearMath/btTransform.h>

namespace ironfern::px_detail {

inline btVector3 to_bt(const PxVec3 &v)
{
    return {v.x, v.y, v.z};
}
inline btQuaternion to_bt(const PxQuat &q)
{
    return {q.x, q.y, q.z, q.w};
}
inline btTransform to_bt(const PxTransform &t)
{
    return btTransform(to_bt(t.q), to_bt(t.p));
}
inline PxVec3 to_px(const btVector3 &v)
{
    return {v.x(), v.y(), v.z()};
}
inline PxQuat to_px(const btQuaternion &q)
{
    return {q.x(), q.y(), q.z(), q.w()};
}
inline PxTransform to_px(const btTransform &t)
{
    return {to_px(t.getOrigin()), to_px(t.getRotation())};
}

} // namespace ironfern::px_detail
