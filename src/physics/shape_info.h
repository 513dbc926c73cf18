// Answers what kind of shape shape i of an actor is (trigger, simulated, queried, with contact response), which an
// actor asks whenever its collision settings change. Made by whoever creates the actor from the physics world's
// allocator (PhysicsWorld::allocator) and owned by that actor from create_actor on: the world destroys it with the
// actor, or at once when no actor is made. Main thread. Nothing fails: a shape index past the actor's shapes
// answers as a shape with flags 0.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class ShapeInfo {
public:
    virtual ~ShapeInfo() = default;
    virtual u32 template_name(u32 shape) const = 0;
    virtual bool is_trigger(u32 shape) const = 0;
    virtual bool collides(u32 shape) const = 0;
    virtual bool is_scene_query(u32 shape) const = 0;
    virtual bool has_contact_response(u32 shape) const = 0;
};

// The answers every shape of an actor gets from one shape flags word (ShapeFlagBits).
bool shape_flags_trigger(u32 flags);
bool shape_flags_collides(u32 flags);
bool shape_flags_scene_query(u32 flags);
bool shape_flags_contact_response(u32 flags);

// One flags word for every shape; template name 0.
class FixedShapeInfo final : public ShapeInfo {
public:
    explicit FixedShapeInfo(u32 flags) : m_flags(flags) {}
    u32 template_name(u32) const override { return 0; }
    bool is_trigger(u32) const override { return shape_flags_trigger(m_flags); }
    bool collides(u32) const override { return shape_flags_collides(m_flags); }
    bool is_scene_query(u32) const override { return shape_flags_scene_query(m_flags); }
    bool has_contact_response(u32) const override { return shape_flags_contact_response(m_flags); }

private:
    u32 m_flags;
};

} // namespace ironfern
