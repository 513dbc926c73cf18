// The common base of every object of the PhysX-shaped layer: its concrete type and its release. An object is
// released once, by its owner; objects made by PxPhysics are owned by the caller until released. is<T>() answers the
// object as T when its concrete type is T or derives from T, else null.
#pragma once

#include "platform/physx/px_types.h"

namespace ironfern {

struct PxConcreteType {
    enum Enum : PxU16 {
        eUNDEFINED = 0,
        eHEIGHTFIELD = 1,
        eCONVEX_MESH = 2,
        eTRIANGLE_MESH = 3,
        eRIGID_DYNAMIC = 4,
        eRIGID_STATIC = 5,
        eSHAPE = 6,
        eMATERIAL = 7,
        eCONSTRAINT = 8,
        eAGGREGATE = 9,
        eARTICULATION = 10,
        eARTICULATION_LINK = 11,
        eARTICULATION_JOINT = 12,
    };
};

class PxBase;
class PxActor;
class PxRigidActor;
class PxRigidBody;
class PxRigidStatic;
class PxRigidDynamic;
class PxShape;
class PxMaterial;
class PxConvexMesh;
class PxTriangleMesh;
class PxHeightField;

namespace px_detail {
// Whether an object of concrete type t is a T.
template <typename T> bool is_kind(PxConcreteType::Enum t);
template <> inline bool is_kind<PxActor>(PxConcreteType::Enum t)
{
    return t == PxConcreteType::eRIGID_DYNAMIC || t == PxConcreteType::eRIGID_STATIC;
}
template <> inline bool is_kind<PxRigidActor>(PxConcreteType::Enum t)
{
    return is_kind<PxActor>(t);
}
template <> inline bool is_kind<PxRigidBody>(PxConcreteType::Enum t)
{
    return t == PxConcreteType::eRIGID_DYNAMIC;
}
template <> inline bool is_kind<PxRigidDynamic>(PxConcreteType::Enum t)
{
    return t == PxConcreteType::eRIGID_DYNAMIC;
}
template <> inline bool is_kind<PxRigidStatic>(PxConcreteType::Enum t)
{
    return t == PxConcreteType::eRIGID_STATIC;
}
template <> inline bool is_kind<PxShape>(PxConcreteType::Enum t)
{
    return t == PxConcreteType::eSHAPE;
}
template <> inline bool is_kind<PxMaterial>(PxConcreteType::Enum t)
{
    return t == PxConcreteType::eMATERIAL;
}
template <> inline bool is_kind<PxConvexMesh>(PxConcreteType::Enum t)
{
    return t == PxConcreteType::eCONVEX_MESH;
}
template <> inline bool is_kind<PxTriangleMesh>(PxConcreteType::Enum t)
{
    return t == PxConcreteType::eTRIANGLE_MESH;
}
template <> inline bool is_kind<PxHeightField>(PxConcreteType::Enum t)
{
    return t == PxConcreteType::eHEIGHTFIELD;
}
} // namespace px_detail

class PxBase {
public:
    virtual void release() = 0;
    virtual const char *getConcreteTypeName() const = 0;
    PxConcreteType::Enum getConcreteType() const { return m_concrete_type; }

    template <typename T> T *is() { return px_detail::is_kind<T>(m_concrete_type) ? static_cast<T *>(this) : nullptr; }
    template <typename T> const T *is() const
    {
        return px_detail::is_kind<T>(m_concrete_type) ? static_cast<const T *>(this) : nullptr;
    }

protected:
    explicit PxBase(PxConcreteType::Enum type) : m_concrete_type(type) {}
    virtual ~PxBase() = default;
    PxBase(const PxBase &) = delete;
    PxBase &operator=(const PxBase &) = delete;

private:
    PxConcreteType::Enum m_concrete_type;
};

} // namespace ironfern
