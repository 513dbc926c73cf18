// Answers what kind of shape shape i of an actor is (trigger, simulated, queried, with contact response), which an
// actor asks whenever its collision settings change. Made by whoever creates the actor from the physics world's
// allocator (PhysicsWorld::allocator) and owned by that actor from create_actor on: the world destroys it with the
// actor, or at once when no actor is made. Main thread. Nothing fails: a shape index past the actor's shapes
// answers as a shape with flags 0. Three kinds: one flags word for every shape (actors of components, levels and
// scripts), the shape templates a unit resource's actor record names, and the shape records and overrides of a
// unit's physics data. The last two read the flags of the global properties' templates (default and warning on a
// miss) and keep pointers to their record or data, which outlive the actor.
#pragma once

#include "physics/actor_description_record.h"

namespace ironfern {

class UnitPhysicsDataView;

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

// Shape i answers from the template its record names.
class ResourceShapeInfo final : public ShapeInfo {
public:
    explicit ResourceShapeInfo(const ResourceActorRecord &record) : m_record(&record) {}
    u32 template_name(u32 shape) const override;
    bool is_trigger(u32 shape) const override { return shape_flags_trigger(flags(shape)); }
    bool collides(u32 shape) const override { return shape_flags_collides(flags(shape)); }
    bool is_scene_query(u32 shape) const override { return shape_flags_scene_query(flags(shape)); }
    bool has_contact_response(u32 shape) const override { return shape_flags_contact_response(flags(shape)); }

private:
    u32 flags(u32 shape) const;

    const ResourceActorRecord *m_record;
};

// Shape i of actor record actor answers from the template of its shape override when it has one (a template name of
// 0 is none), else from its shape record's bits, always with contact response.
class SceneShapeInfo final : public ShapeInfo {
public:
    SceneShapeInfo(const UnitPhysicsDataView &data, u32 actor) : m_data(&data), m_actor(actor) {}
    u32 template_name(u32 shape) const override;
    bool is_trigger(u32 shape) const override;
    bool collides(u32 shape) const override;
    bool is_scene_query(u32 shape) const override;
    bool has_contact_response(u32 shape) const override;

private:
    struct Answer {
        // Template flags for an override, record bits otherwise.
        u32 flags = 0;
        bool overridden = false;
    };
    Answer answer(u32 shape) const;

    const UnitPhysicsDataView *m_data;
    u32 m_actor;
};

} // namespace ironfern
