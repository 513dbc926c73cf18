// The layer's concrete objects and how they reach Bullet (not for callers outside src/platform/physx/).
//
// Each actor is one Bullet collision object (a btRigidBody for dynamics) whose shape is a btCompoundShape holding the
// actor's simulation and trigger shapes, each child being its PxShape's own Bullet shape with the shape's user pointer
// set to the ShapeImpl. Bullet keeps a body's origin at its centre of mass: a dynamic's Bullet transform is
// actor pose * centre-of-mass pose and the compound's children sit at inverse(centre-of-mass pose) * local pose, so
// callers only ever see actor-frame poses. A dynamic whose only simulation or trigger shape sits exactly at that origin
// gives Bullet the shape itself instead of a compound around it (the compound is then kept empty); pairs of such
// shapes are filtered where Bullet asks whether two objects collide, pairs involving a compound child by child.
// Shapes carry a process-wide id that contact points remember (the points' m_index0/m_index1), so a scene can tell
// which pair of shapes a Bullet manifold belongs to.
#pragma once

#include "platform/physx/physx.h"

#include <LinearMath/btTransform.h>

#include <memory>
#include <vector>

class btCollisionShape;
class btCompoundShape;
class btCollisionObject;
class btRigidBody;
class btBvhTriangleMeshShape;
class btTriangleIndexVertexArray;

namespace ironfern::px_detail {

class PhysicsImpl;
class SceneImpl;
class ShapeImpl;
class JointCore;

// --- materials and meshes ---------------------------------------------------------------------------------------

// Objects shared by reference: the creator's reference plus one per shape that uses it.
class MaterialImpl final : public PxMaterial {
public:
    MaterialImpl(PhysicsImpl &physics, PxReal static_friction, PxReal dynamic_friction, PxReal restitution);
    void release() override { release_reference(); }
    const char *getConcreteTypeName() const override { return "PxMaterial"; }
    void setStaticFriction(PxReal v) override { m_static_friction = v; }
    PxReal getStaticFriction() const override { return m_static_friction; }
    void setDynamicFriction(PxReal v) override { m_dynamic_friction = v; }
    PxReal getDynamicFriction() const override { return m_dynamic_friction; }
    void setRestitution(PxReal v) override { m_restitution = v; }
    PxReal getRestitution() const override { return m_restitution; }
    void setFrictionCombineMode(PxCombineMode::Enum m) override { m_friction_mode = m; }
    PxCombineMode::Enum getFrictionCombineMode() const override { return m_friction_mode; }
    void setRestitutionCombineMode(PxCombineMode::Enum m) override { m_restitution_mode = m; }
    PxCombineMode::Enum getRestitutionCombineMode() const override { return m_restitution_mode; }
    PxU32 getReferenceCount() const override { return m_references; }

    void add_reference() { ++m_references; }
    void release_reference();

private:
    PhysicsImpl &m_physics;
    PxReal m_static_friction, m_dynamic_friction, m_restitution;
    PxCombineMode::Enum m_friction_mode = PxCombineMode::eAVERAGE;
    PxCombineMode::Enum m_restitution_mode = PxCombineMode::eAVERAGE;
    PxU32 m_references = 1;
};

// Mass properties at density 1 of a closed triangle surface: volume, centre, inertia about the centre.
struct MassProperties {
    PxReal volume = 0.0f;
    PxVec3 center;
    PxMat33 inertia{PxVec3(0.0f), PxVec3(0.0f), PxVec3(0.0f)};
};
MassProperties mass_of_closed_surface(const std::vector<PxVec3> &vertices, const std::vector<PxU32> &triangles);

class ConvexMeshImpl final : public PxConvexMesh {
public:
    ConvexMeshImpl(PhysicsImpl &physics, std::vector<PxVec3> vertices);
    void release() override { release_reference(); }
    const char *getConcreteTypeName() const override { return "PxConvexMesh"; }
    PxU32 getNbVertices() const override { return static_cast<PxU32>(m_vertices.size()); }
    const PxVec3 *getVertices() const override { return m_vertices.data(); }
    PxU32 getNbPolygons() const override { return static_cast<PxU32>(m_polygons.size()); }
    bool getPolygonData(PxU32 index, PxHullPolygon &out) const override
    {
        if (index >= m_polygons.size()) {
            return false;
        }
        out = m_polygons[index];
        return true;
    }
    const PxU8 *getIndexBuffer() const override { return m_index_bytes.data(); }
    void getMassInformation(PxReal &out_mass, PxMat33 &out_local_inertia, PxVec3 &out_local_center) const override;
    PxBounds3 getLocalBounds() const override { return m_bounds; }
    PxU32 getReferenceCount() const override { return m_references; }

    // False when the points span no volume.
    bool build_hull();
    const std::vector<PxU32> &hull_triangles() const { return m_hull_triangles; }
    void add_reference() { ++m_references; }
    void release_reference();

private:
    PhysicsImpl &m_physics;
    std::vector<PxVec3> m_vertices;
    std::vector<PxU32> m_hull_triangles;
    std::vector<PxHullPolygon> m_polygons;
    std::vector<PxU8> m_index_bytes;
    PxBounds3 m_bounds;
    MassProperties m_mass;
    PxU32 m_references = 1;
};

class TriangleMeshImpl final : public PxTriangleMesh {
public:
    // sixteen_bit: getTriangles hands out a 16-bit copy of the indices (all below 65536).
    TriangleMeshImpl(PhysicsImpl &physics, std::vector<PxVec3> vertices, std::vector<PxU32> indices,
                     std::vector<PxU16> materials, bool sixteen_bit = false);
    ~TriangleMeshImpl() override;
    void release() override { release_reference(); }
    const char *getConcreteTypeName() const override { return "PxTriangleMesh"; }
    PxU32 getNbVertices() const override { return static_cast<PxU32>(m_vertices.size()); }
    const PxVec3 *getVertices() const override { return m_vertices.data(); }
    PxU32 getNbTriangles() const override { return static_cast<PxU32>(m_indices.size() / 3); }
    const void *getTriangles() const override
    {
        return m_indices16.empty() ? static_cast<const void *>(m_indices.data()) : m_indices16.data();
    }
    PxTriangleMeshFlags getTriangleMeshFlags() const override
    {
        return m_indices16.empty() ? PxTriangleMeshFlags() : PxTriangleMeshFlags(PxTriangleMeshFlag::e16_BIT_INDICES);
    }
    PxU32 index(PxU32 i) const { return m_indices[i]; }
    PxU16 getTriangleMaterialIndex(PxU32 triangle) const override
    {
        return triangle < m_materials.size() ? m_materials[triangle] : PxU16(0xffff);
    }
    PxBounds3 getLocalBounds() const override { return m_bounds; }
    PxU32 getReferenceCount() const override { return m_references; }

    btBvhTriangleMeshShape *bullet_shape() const { return m_shape; }
    void add_reference() { ++m_references; }
    void release_reference();

private:
    PhysicsImpl &m_physics;
    std::vector<PxVec3> m_vertices;
    std::vector<PxU32> m_indices;   // what Bullet reads
    std::vector<PxU16> m_indices16; // what callers read of a 16-bit mesh
    std::vector<PxU16> m_materials;
    PxBounds3 m_bounds;
    btTriangleIndexVertexArray *m_arrays = nullptr;
    btBvhTriangleMeshShape *m_shape = nullptr;
    PxU32 m_references = 1;
};

class HeightFieldImpl final : public PxHeightField {
public:
    HeightFieldImpl(PhysicsImpl &physics, const PxHeightFieldDesc &desc);
    void release() override { release_reference(); }
    const char *getConcreteTypeName() const override { return "PxHeightField"; }
    PxU32 getNbRows() const override { return m_rows; }
    PxU32 getNbColumns() const override { return m_columns; }
    PxHeightFieldFormat::Enum getFormat() const override { return PxHeightFieldFormat::eS16_TM; }
    PxU32 getSampleStride() const override { return sizeof(PxHeightFieldSample); }
    PxReal getThickness() const override { return m_thickness; }
    PxReal getConvexEdgeThreshold() const override { return m_convex_edge_threshold; }
    PxHeightFieldFlags getFlags() const override { return m_flags; }
    PxU32 saveCells(void *destination, PxU32 destination_size) const override;
    bool modifySamples(PxI32 start_column, PxI32 start_row, const PxHeightFieldDesc &desc, bool shrink_bounds) override;
    PxHeightFieldSample getSample(PxU32 row, PxU32 column) const override
    {
        return m_samples[static_cast<std::size_t>(row) * m_columns + column];
    }
    PxReal getHeight(PxReal x, PxReal z) const override;
    PxU16 getTriangleMaterialIndex(PxU32 triangle) const override;
    PxU32 getReferenceCount() const override { return m_references; }

    // Heights laid out for Bullet (column-major: Bullet's first grid axis is our rows), as floats.
    const std::vector<float> &bullet_heights() const { return m_bullet_heights; }
    PxReal min_height() const { return m_min_height; }
    PxReal max_height() const { return m_max_height; }
    void add_reference() { ++m_references; }
    void release_reference();

private:
    void refresh_bullet_heights(bool shrink_bounds);

    PhysicsImpl &m_physics;
    PxU32 m_rows, m_columns;
    PxReal m_thickness, m_convex_edge_threshold;
    PxHeightFieldFlags m_flags;
    std::vector<PxHeightFieldSample> m_samples;
    std::vector<float> m_bullet_heights;
    PxReal m_min_height = 0.0f, m_max_height = 0.0f;
    PxU32 m_references = 1;
};

// --- shapes -----------------------------------------------------------------------------------------------------

struct ActorCore;

class ShapeImpl final : public PxShape {
public:
    ShapeImpl(ActorCore &actor, const PxGeometry &geometry, PxMaterial *const *materials, PxU16 count,
              PxShapeFlags flags);
    ~ShapeImpl() override;
    void release() override;
    const char *getConcreteTypeName() const override { return "PxShape"; }

    PxGeometryType::Enum getGeometryType() const override { return m_geometry.getType(); }
    bool setGeometry(const PxGeometry &geometry) override;
    PxGeometryHolder getGeometry() const override { return m_geometry; }
    // Without the copy, for queries.
    const PxGeometryHolder &geometry() const { return m_geometry; }
    bool getSphereGeometry(PxSphereGeometry &out) const override;
    bool getBoxGeometry(PxBoxGeometry &out) const override;
    bool getCapsuleGeometry(PxCapsuleGeometry &out) const override;
    bool getPlaneGeometry(PxPlaneGeometry &out) const override;
    bool getConvexMeshGeometry(PxConvexMeshGeometry &out) const override;
    bool getTriangleMeshGeometry(PxTriangleMeshGeometry &out) const override;
    bool getHeightFieldGeometry(PxHeightFieldGeometry &out) const override;
    PxRigidActor *getActor() const override;
    void setLocalPose(const PxTransform &pose) override;
    PxTransform getLocalPose() const override { return m_local_pose; }
    void setSimulationFilterData(const PxFilterData &data) override;
    PxFilterData getSimulationFilterData() const override { return m_simulation_filter; }
    void setQueryFilterData(const PxFilterData &data) override { m_query_filter = data; }
    PxFilterData getQueryFilterData() const override { return m_query_filter; }
    void setFlag(PxShapeFlag::Enum flag, bool value) override;
    void setFlags(PxShapeFlags flags) override;
    PxShapeFlags getFlags() const override { return m_flags; }
    void setMaterials(PxMaterial *const *materials, PxU16 count) override;
    PxU16 getNbMaterials() const override { return static_cast<PxU16>(m_materials.size()); }
    PxU32 getMaterials(PxMaterial **out_buffer, PxU32 buffer_size, PxU32 start_index) const override;
    void setContactOffset(PxReal offset) override;
    PxReal getContactOffset() const override { return m_contact_offset; }

    PxU32 id() const { return m_id; }
    ActorCore &actor() const { return m_actor; }
    // In the actor's Bullet compound (simulation or trigger shape).
    bool collides() const { return m_flags.isSet(PxShapeFlag::eSIMULATION_SHAPE) || is_trigger(); }
    bool is_trigger() const { return m_flags.isSet(PxShapeFlag::eTRIGGER_SHAPE); }
    btCollisionShape *bullet_shape() const { return m_bullet.get(); }
    // Where the Bullet shape sits in the shape frame (height fields are centred by Bullet).
    const PxTransform &bullet_offset() const { return m_bullet_offset; }
    MaterialImpl *first_material() const { return m_materials.empty() ? nullptr : m_materials[0]; }
    bool build_bullet_shape();

private:
    void set_materials(PxMaterial *const *materials, PxU16 count);
    void drop_geometry_references();

    ActorCore &m_actor;
    PxU32 m_id;
    PxGeometryHolder m_geometry;
    std::vector<MaterialImpl *> m_materials;
    PxTransform m_local_pose;
    PxTransform m_bullet_offset;
    PxFilterData m_simulation_filter, m_query_filter;
    PxShapeFlags m_flags;
    PxReal m_contact_offset = 0.02f;
    std::unique_ptr<btCollisionShape> m_bullet;
};

bool geometry_valid(const PxGeometry &geometry);

// --- actors -----------------------------------------------------------------------------------------------------

// The state of an actor the scene works with, whatever its kind.
struct ActorCore {
    ActorCore(PhysicsImpl &physics, PxRigidActor &self, bool dynamic, const PxTransform &pose);
    ~ActorCore();

    PxTransform global_pose() const;
    void set_global_pose(const PxTransform &pose, bool autowake);
    // Rebuilds the compound from the shapes and tells the scene the actor's pairs are stale.
    void shapes_changed();
    void place_compound_children();
    // Whether Bullet holds any shape of the actor (the compound's children, or the one shape handed over directly).
    bool has_collision_shape() const;
    // Mass, flags and collision groups of the Bullet object from the body state.
    void apply_body_state();
    bool kinematic() const { return dynamic && body_flags.isSet(PxRigidBodyFlag::eKINEMATIC); }
    bool awake() const;
    btRigidBody *body() const;
    // Returns once the actor's scene is not stepping (see SceneImpl::wait_for_step; caller null for reads).
    void wait_for_step(const char *caller) const;
    void detach_shape(ShapeImpl &shape);

    PhysicsImpl &physics;
    PxRigidActor &self;
    const bool dynamic;
    SceneImpl *scene = nullptr;
    // Next to the above, in the record's first lines: what the passes over every awake body read of it
    // (PxRigidBodyExt::readBodies and holdForcesAtPos).
    std::unique_ptr<btCollisionObject> object; // a btRigidBody for dynamics
    PxReal mass = 1.0f;
    PxRigidBodyFlags body_flags;
    // Changes whenever a shape is attached or detached, a shape's geometry or simulation filter changes, or the
    // compound is rebuilt.
    PxU64 shape_stamp;
    // The forces the body holds for each step its scene begins (PxRigidBodyExt::holdForcesAtPos), good while
    // held_generation is the scene's (0: none): their sum, and the sum of their moments about held_point, where the
    // first of them acts (a step adds the sum's moment about the centre of mass from there). In the same line as the
    // above, which the pass that reads the bodies first has just fetched.
    PxU64 held_generation = 0;
    PxVec3 held_force;
    PxVec3 held_moment;
    PxVec3 held_point;
    PxU32 id;
    std::vector<ShapeImpl *> shapes;
    const char *name = nullptr;
    PxActorFlags actor_flags = PxActorFlags(PxActorFlag::eVISUALIZATION);
    PxTransform pose;       // the actor pose of a static (dynamics read their body)
    PxTransform cmass_pose; // centre of mass and principal axes in the actor frame
    std::unique_ptr<btCompoundShape> compound; // the object's shape unless its one shape is handed over directly

    // Body state.
    PxVec3 inertia{1.0f, 1.0f, 1.0f};
    PxReal linear_damping = 0.0f;
    PxReal angular_damping = 0.05f;
    bool has_target = false;
    PxTransform target;
    PxReal sleep_threshold = 0.05f;
    PxReal wake_counter = 0.4f;
    PxU32 position_iterations = 4, velocity_iterations = 1;
    PxReal min_ccd_advance = 0.15f;
    PxReal max_depenetration_velocity = 3.4028235e38f;
    bool asleep_outside_scene = false;
    bool in_query_only_list = false; // SceneImpl::query_shapes_changed
    bool reported_awake = false; // what onWake / onSleep last told
    // What pose and sleep reads answer while the scene's worker steps: the body's transform as Bullet had it when the
    // step began (turned into a pose only when read, so that handing a step over stays cheap), and whether it was
    // awake.
    btTransformFloatData transform_before_step;
    bool awake_before_step = false;
    PxTransform pose_before_step() const;

    // The joints attached to the actor, oldest first (px_joint.cpp).
    std::vector<JointCore *> joints;
    // Leaves each joint without this actor, broken.
    void release_joints();
};

ActorCore *core_of(PxActor *actor);
const ActorCore *core_of(const PxActor *actor);

// --- physics ----------------------------------------------------------------------------------------------------

class PhysicsImpl final : public PxPhysics {
public:
    PhysicsImpl(PxFoundation &foundation, const PxTolerancesScale &scale);
    void release() override;
    PxFoundation &getFoundation() override { return m_foundation; }
    const PxTolerancesScale &getTolerancesScale() const override { return m_scale; }
    PxScene *createScene(const PxSceneDesc &desc) override;
    PxU32 getNbScenes() const override { return m_scenes; }
    PxRigidStatic *createRigidStatic(const PxTransform &pose) override;
    PxRigidDynamic *createRigidDynamic(const PxTransform &pose) override;
    PxMaterial *createMaterial(PxReal static_friction, PxReal dynamic_friction, PxReal restitution) override;
    PxU32 getNbMaterials() const override { return m_materials; }
    PxConvexMesh *createConvexMesh(PxInputStream &stream) override;
    PxTriangleMesh *createTriangleMesh(PxInputStream &stream) override;
    PxHeightField *createHeightField(PxInputStream &stream) override;
    PxHeightField *createHeightField(const PxHeightFieldDesc &desc) override;
    PxU32 getNbConvexMeshes() const override { return m_convex_meshes; }
    PxU32 getNbTriangleMeshes() const override { return m_triangle_meshes; }
    PxU32 getNbHeightFields() const override { return m_height_fields; }

    PxU32 next_id() { return ++m_last_id; }
    // Shape stamps are never handed out twice, so a stamp read from one actor never matches another's.
    PxU64 next_shape_stamp() { return ++m_last_shape_stamp; }
    // Live-object counts, kept by the objects themselves.
    PxU32 m_scenes = 0, m_materials = 0, m_convex_meshes = 0, m_triangle_meshes = 0, m_height_fields = 0;

private:
    PxFoundation &m_foundation;
    PxTolerancesScale m_scale;
    PxU32 m_last_id = 0;
    PxU64 m_last_shape_stamp = 0;
};

} // namespace ironfern::px_detail
