// Serialized collections: a unit's own objects read against a shared collection as external references keep every
// value and point at the shared objects; foreign, truncated and inconsistent bytes are refused whole, with one report
// naming the resource and nothing left alive; the collection's id bookkeeping.
#include "platform/physx/physx.h"
#include "platform/physx/px_collection.h"
#include "platform/physx/px_serialization.h"
#include "support/counting_px_heap.h"
#include "writers/physx_collection_writer.h"
#include "writers/physx_cooked_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace ironfern::px_collection_test {

using namespace test;
using Bytes = std::vector<u8>;

struct Reports final : PxErrorCallback {
    std::vector<std::string> messages;
    std::vector<PxErrorCode::Enum> codes;
    void reportError(PxErrorCode::Enum code, const char *message, const char *, int) override
    {
        codes.push_back(code);
        messages.push_back(message);
    }
};

// A unit cube.
Bytes cooked_convex()
{
    return write_cooked_convex_mesh(box_corners(PxVec3(0.5f)));
}

// A unit square of two triangles in z = 0.
Bytes cooked_triangles()
{
    return write_cooked_triangle_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 1, 2, 0, 2, 3});
}

// 2 x 2 samples, heights 0 to 3.
Bytes cooked_height_field()
{
    std::vector<PxHeightFieldSample> samples(4);
    for (PxI16 h = 0; h < 4; ++h)
        samples[h].height = h;
    return write_cooked_height_field(2, 2, samples);
}

// Shared: material 1, convex mesh 2, triangle mesh 3, height field 4.
Bytes shared_bytes()
{
    PhysxCollectionWriter w;
    // The last two numbers are the combine modes for friction and restitution; they read back as
    // eMULTIPLY and eMIN.
    w.material(1, 0.6f, 0.5f, 0.25f, 2, 1);
    w.mesh(COLLECTION_CONVEX_MESH, 2, cooked_convex());
    w.mesh(COLLECTION_TRIANGLE_MESH, 3, cooked_triangles());
    w.mesh(COLLECTION_HEIGHT_FIELD, 4, cooked_height_field());
    return w.bytes();
}

// A dynamic body that gives neighbouring fields different values where it can, so that two swapped
// fields would show when read back. Its box uses the shared material 1 and its convex shape the
// shared mesh 2 with the own material 5, so it cannot be read without the shared collection.
CollectionActor dynamic_actor()
{
    CollectionActor body;
    body.dynamic = true;
    body.pose = {{0.0f, 0.0f, 0.6f, 0.8f}, {1.0f, 2.0f, 3.0f}};
    body.actor_flags = PxActorFlag::eDISABLE_GRAVITY;
    body.body_flags = PxRigidBodyFlag::eENABLE_CCD;
    body.mass = 3.0f;
    body.inertia[0] = 1.0f, body.inertia[1] = 2.0f, body.inertia[2] = 3.0f;
    body.mass_pose.position[0] = 0.1f;
    body.linear_damping = 0.2f;
    body.angular_damping = 0.3f;
    CollectionShape box = collection_box_shape(11, {0.5f, 1.0f, 1.5f}, 1);
    box.local_pose.position[2] = 1.0f;
    for (u32 i = 0; i < 4; ++i)
        box.simulation_filter[i] = i + 1, box.query_filter[i] = i + 5;
    box.flags = PxShapeFlag::eSIMULATION_SHAPE | PxShapeFlag::eSCENE_QUERY_SHAPE;
    CollectionShape convex = collection_mesh_shape(12, COLLECTION_CONVEX, 2, 5);
    convex.mesh_scale[0] = convex.mesh_scale[1] = convex.mesh_scale[2] = 2.0f;
    body.shapes = {box, convex};
    return body;
}

// Covers what dynamic_actor leaves out: a shape with two materials, a height field with its three
// scales, and a trigger. The first shape mixes the shared material 1 with the own material 5, so
// references into both collections are resolved within one list.
CollectionActor static_actor()
{
    CollectionActor ground;
    CollectionShape triangles = collection_mesh_shape(21, COLLECTION_TRIANGLES, 3, 1);
    triangles.materials = {1, 5};
    CollectionShape heights = collection_mesh_shape(22, COLLECTION_HEIGHTS, 4, 1);
    heights.values[0] = 0.5f, heights.values[1] = 2.0f, heights.values[2] = 3.0f;
    heights.flags = PxShapeFlag::eSCENE_QUERY_SHAPE;
    CollectionShape trigger = collection_sphere_shape(23, 0.25f, 5);
    // No simulation flag: a shape that is both simulated and a trigger is refused.
    trigger.flags = PxShapeFlag::eTRIGGER_SHAPE | PxShapeFlag::eVISUALIZATION;
    ground.shapes = {triangles, heights, trigger};
    return ground;
}

// Own: material 5, dynamic actor 10 (shapes 11, 12), static actor 20 (shapes 21, 22, 23); refers to shared 1-4.
Bytes own_bytes()
{
    // Three records in this order, the material ahead of the actors that name it; the header cases
    // below count on the number three.
    PhysxCollectionWriter w;
    w.material(5, 0.1f, 0.1f, 0.1f);
    w.actor(10, dynamic_actor());
    w.actor(20, static_actor());
    return w.bytes();
}

class PxCollectionTest : public ::testing::Test {
protected:
    // An ASSERT that fails here keeps the test body from running. The baseline is taken last, when
    // the foundation, physics and registry have made their allocations, so a later return to it
    // means that a test's own objects are gone.
    void SetUp() override
    {
        foundation = PxCreateFoundation(PX_PHYSICS_VERSION, heap, reports);
        ASSERT_NE(foundation, nullptr);
        physics = PxCreateBasePhysics(PX_PHYSICS_VERSION, *foundation, PxTolerancesScale());
        ASSERT_NE(physics, nullptr);
        registry = PxSerialization::createSerializationRegistry(*physics);
        ASSERT_NE(registry, nullptr);
        baseline = heap.live;
    }
    // Still runs when SetUp stopped halfway, hence the null checks. The order is the reverse of
    // creation, since the registry was made from the physics and the physics from the foundation.
    void TearDown() override
    {
        if (registry)
            registry->release();
        if (physics)
            physics->release();
        if (foundation)
            foundation->release();
    }
    // Several callers pass a temporary as bytes and use the collection after it has died, so the
    // collection may not point back into them. Without external, ids have to be found among the
    // stream's own objects. The name is the one the refusal messages quote.
    PxCollection *read(const Bytes &bytes, const PxCollection *external = nullptr)
    {
        return PxSerialization::createCollectionFromBinary(bytes.data(), PxU32(bytes.size()), *registry, external,
                                                           "units/crate");
    }
    // Releases the listed objects first and the collection after them; releasing just the
    // collection would leave the objects alive.
    static void release(PxCollection *collection)
    {
        PxCollectionExt::releaseObjects(*collection);
        EXPECT_EQ(collection->getNbObjects(), 0u);
        collection->release();
    }
    // Counts the kinds that can be shared between actors, not actors, shapes or joints. The shared
    // collection accounts for 4, one of each kind.
    u32 live_meshes_and_materials() const
    {
        return physics->getNbMaterials() + physics->getNbConvexMeshes() + physics->getNbTriangleMeshes() +
               physics->getNbHeightFields();
    }

    // The foundation keeps using the heap and the reports by reference, so both must outlive it;
    // TearDown releases the foundation while they are still there.
    CountingPxHeap heap;
    Reports reports;
    PxFoundation *foundation = nullptr;
    PxPhysics *physics = nullptr;
    PxSerializationRegistry *registry = nullptr;
    i64 baseline = 0;
};

// Null both for an id that is not listed and for an object of another type, so one check on the
// result covers both.
template <class T> T *object(const PxCollection &collection, PxSerialObjectId id)
{
    PxBase *found = collection.find(id);
    return found ? found->is<T>() : nullptr;
}

// Compares exactly, as the floats are stored as they are and must come back without rounding or
// renormalising. Both sides keep the quaternion as x, y, z, w.
bool same(const PxTransform &a, const CollectionPose &b)
{
    return a.q == PxQuat(b.rotation[0], b.rotation[1], b.rotation[2], b.rotation[3]) &&
           a.p == PxVec3(b.position[0], b.position[1], b.position[2]);
}

TEST_F(PxCollectionTest, OwnObjectsReadAgainstSharedOnesKeepEveryValueAndReferToTheSharedObjects)
{
    PxCollection *shared = read(shared_bytes());
    ASSERT_NE(shared, nullptr);
    PxCollection *own = read(own_bytes(), shared);
    ASSERT_NE(own, nullptr) << (reports.messages.empty() ? "" : reports.messages.back());
    EXPECT_TRUE(reports.messages.empty());
    EXPECT_EQ(shared->getNbObjects(), 4u);
    // One material, two actors and five shapes: ids 5, 10, 20, 11, 12, 21, 22 and 23. The shapes
    // are listed as objects in their own right.
    EXPECT_EQ(own->getNbObjects(), 8u);
    EXPECT_EQ(own->getNbIds(), 8u);

    PxMaterial *material = object<PxMaterial>(*shared, 1);
    ASSERT_NE(material, nullptr);
    EXPECT_EQ(material->getStaticFriction(), 0.6f);
    EXPECT_EQ(material->getDynamicFriction(), 0.5f);
    EXPECT_EQ(material->getRestitution(), 0.25f);
    EXPECT_EQ(material->getFrictionCombineMode(), PxCombineMode::eMULTIPLY);
    EXPECT_EQ(material->getRestitutionCombineMode(), PxCombineMode::eMIN);
    PxMaterial *local = object<PxMaterial>(*own, 5);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(own->find(1), nullptr) << "shared objects are not copied into the own collection";

    PxRigidDynamic *body = object<PxRigidDynamic>(*own, 10);
    ASSERT_NE(body, nullptr);
    const CollectionActor body_data = dynamic_actor();
    EXPECT_TRUE(same(body->getGlobalPose(), body_data.pose));
    EXPECT_EQ(body->getActorFlags(), PxActorFlags(PxActorFlag::eDISABLE_GRAVITY));
    EXPECT_EQ(body->getRigidBodyFlags(), PxRigidBodyFlags(PxRigidBodyFlag::eENABLE_CCD));
    EXPECT_EQ(body->getMass(), 3.0f);
    EXPECT_EQ(body->getMassSpaceInertiaTensor(), PxVec3(1.0f, 2.0f, 3.0f));
    EXPECT_TRUE(same(body->getCMassLocalPose(), body_data.mass_pose));
    EXPECT_EQ(body->getLinearDamping(), 0.2f);
    EXPECT_EQ(body->getAngularDamping(), 0.3f);
    ASSERT_EQ(body->getNbShapes(), 2u);

    PxShape *box = object<PxShape>(*own, 11);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->getActor(), body);
    PxBoxGeometry box_geometry;
    ASSERT_TRUE(box->getBoxGeometry(box_geometry));
    EXPECT_EQ(box_geometry.halfExtents, PxVec3(0.5f, 1.0f, 1.5f));
    EXPECT_TRUE(same(box->getLocalPose(), body_data.shapes[0].local_pose));
    EXPECT_EQ(box->getSimulationFilterData(), PxFilterData(1, 2, 3, 4));
    EXPECT_EQ(box->getQueryFilterData(), PxFilterData(5, 6, 7, 8));
    EXPECT_EQ(box->getFlags(), PxShapeFlags(PxU8(PxShapeFlag::eSIMULATION_SHAPE | PxShapeFlag::eSCENE_QUERY_SHAPE)));
    PxMaterial *box_material = nullptr;
    ASSERT_EQ(box->getMaterials(&box_material, 1), 1u);
    // Pointer equality, not equal values: a private copy of the shared material would fail.
    EXPECT_EQ(box_material, material);

    PxConvexMeshGeometry convex;
    ASSERT_TRUE(object<PxShape>(*own, 12)->getConvexMeshGeometry(convex));
    EXPECT_EQ(convex.convexMesh, object<PxConvexMesh>(*shared, 2));
    EXPECT_EQ(convex.scale.scale, PxVec3(2.0f));

    PxRigidStatic *ground = object<PxRigidStatic>(*own, 20);
    ASSERT_NE(ground, nullptr);
    EXPECT_EQ(ground->getNbShapes(), 3u);
    PxShape *triangles = object<PxShape>(*own, 21);
    PxTriangleMeshGeometry triangle_geometry;
    ASSERT_TRUE(triangles->getTriangleMeshGeometry(triangle_geometry));
    EXPECT_EQ(triangle_geometry.triangleMesh, object<PxTriangleMesh>(*shared, 3));
    PxMaterial *pair[2] = {};
    ASSERT_EQ(triangles->getMaterials(pair, 2), 2u);
    // The order has to be kept, since the triangles of a mesh pick their material by its index in
    // this list.
    EXPECT_EQ(pair[0], material);
    EXPECT_EQ(pair[1], local);
    PxShape *heights = object<PxShape>(*own, 22);
    PxHeightFieldGeometry height_geometry;
    ASSERT_TRUE(heights->getHeightFieldGeometry(height_geometry));
    EXPECT_EQ(height_geometry.heightField, object<PxHeightField>(*shared, 4));
    EXPECT_EQ(height_geometry.heightScale, 0.5f);
    EXPECT_EQ(height_geometry.rowScale, 2.0f);
    EXPECT_EQ(height_geometry.columnScale, 3.0f);
    EXPECT_EQ(heights->getFlags(), PxShapeFlags(PxShapeFlag::eSCENE_QUERY_SHAPE));
    EXPECT_TRUE(object<PxShape>(*own, 23)->getFlags().isSet(PxShapeFlag::eTRIGGER_SHAPE));

    // The own objects go first; the shared ones stay usable until their own release.
    release(own);
    // Reading the material after its users are gone shows that releasing own did not take it
    // along. The count of 4 then says that own's material 5 did go.
    EXPECT_EQ(material->getStaticFriction(), 0.6f);
    EXPECT_EQ(live_meshes_and_materials(), 4u);
    release(shared);
    EXPECT_EQ(live_meshes_and_materials(), 0u);
    EXPECT_EQ(heap.live, baseline);
}

// Byte surgery on a valid stream.
Bytes with_word(Bytes bytes, size_t offset, u32 value)
{
    // bytes is a copy, so the caller's stream stays whole. The word must lie fully inside it:
    // offset + 4 may not exceed the size. memcpy copes with an offset that is not aligned.
    std::memcpy(bytes.data() + offset, &value, 4);
    return bytes;
}

Bytes one_record(u32 kind, const Bytes &payload)
{
    // The valid material 5 comes first, so the stream is good up to the record under test, whose
    // id is 9.
    PhysxCollectionWriter w;
    w.material(5, 0.1f, 0.1f, 0.1f);
    w.record(kind, 9, payload);
    return w.bytes();
}

// A spherical joint from the dynamic actor 10 to the world, cone 0.5 by 0.25 with the limit on.
CollectionJoint spherical_joint()
{
    // actors[1] keeps its default, which reads back as null, the world.
    CollectionJoint j;
    j.type = PxJointConcreteType::eSPHERICAL;
    j.actors[0] = 10;
    j.frames[1].position[2] = 5.0f;
    // Floats are stored as their bits in 32-bit words. Word 1 reads back as the bounce threshold,
    // words 5 and 6 as the cone's y and z angles, and the last word holds the flags.
    j.values = {0,
                collection_bits(0.5f),
                0,
                0,
                collection_bits(0.01f),
                collection_bits(0.5f),
                collection_bits(0.25f),
                PxSphericalJointFlag::eLIMIT_ENABLED};
    return j;
}

// Starts from a joint that reads well and lets change spoil one thing, so the refusal points to
// that. The joint is written after actor 10, which it names.
Bytes own_with_joint(const std::function<void(CollectionJoint &)> &change)
{
    CollectionJoint joint = spherical_joint();
    change(joint);
    PhysxCollectionWriter w;
    w.material(5, 0.1f, 0.1f, 0.1f);
    w.actor(10, dynamic_actor());
    w.joint(30, joint);
    return w.bytes();
}

// Same idea for the body: a valid dynamic_actor with one alteration. The static actor is left out,
// and shape 0 is the box, shape 1 the convex.
Bytes own_with(const std::function<void(CollectionActor &)> &change)
{
    CollectionActor body = dynamic_actor();
    change(body);
    PhysxCollectionWriter w;
    w.material(5, 0.1f, 0.1f, 0.1f);
    w.actor(10, body);
    return w.bytes();
}

TEST_F(PxCollectionTest, ForeignTruncatedAndInconsistentBytesAreRefusedWholeWithOneReportNamingTheResource)
{
    // why is the exact reason expected between the fixed start of the message and its final full
    // stop. The bytes are made on demand, when the loop reaches the case.
    struct Case {
        const char *name;
        const char *why;
        std::function<Bytes()> bytes;
    };
    const Bytes own = own_bytes();
    // The altered offsets follow the layout: a 16-byte header with the version at 4, the record
    // count at 8 and the size of the rest at 12, then records whose length is at 4 from their
    // start. own has three records, so a count of 2 leaves the static actor's bytes over at the
    // end.
    const Case cases[] = {
        {"cooked mesh bytes are not a collection", "not a serialized collection of this engine",
         [] { return cooked_convex(); }},
        {"shorter than a header", "shorter than a header", [&] { return Bytes(own.begin(), own.begin() + 15); }},
        {"another version", "unknown version", [&] { return with_word(own, 4, 2); }},
        {"truncated by one byte", "its size does not match its header (truncated?)",
         [&] { return Bytes(own.begin(), own.end() - 1); }},
        {"a byte after the last record", "bytes after the last record",
         [&] {
             // The size in the header grows with the extra byte; otherwise the size check would
             // refuse the stream before the walk over the records finds the leftover.
             Bytes b = with_word(own, 12, u32(own.size() - 16 + 1));
             b.push_back(0);
             return b;
         }},
        {"more records than bytes", "more records than its bytes can hold",
         [&] { return with_word(own, 8, 0xffffffffu); }},
        {"one record fewer than written", "bytes after the last record", [&] { return with_word(own, 8, 2); }},
        {"a record running past the end", "a record runs past the end",
         [&] { return with_word(own, 16 + 4, 0x7fffffffu); }},
        {"a joint record of zeros", "bad joint record", [] { return one_record(COLLECTION_JOINT, Bytes(68)); }},
        {"a joint naming a missing actor", "a joint names an actor that is not there",
         [] { return own_with_joint([](CollectionJoint &j) { j.actors[1] = 77; }); }},
        {"a joint naming a material", "a joint names an actor that is not there",
         [] { return own_with_joint([](CollectionJoint &j) { j.actors[0] = 5; }); }},
        {"a joint with the world on both sides", "a joint could not be made",
         [] { return own_with_joint([](CollectionJoint &j) { j.actors[0] = 0; }); }},
        {"an unknown joint type", "unknown joint type",
         [] { return own_with_joint([](CollectionJoint &j) { j.type = 262; }); }},
        {"a joint already broken", "bad joint record",
         [] { return own_with_joint([](CollectionJoint &j) { j.constraint_flags = PxConstraintFlag::eBROKEN; }); }},
        {"a negative cone", "bad spherical joint values",
         [] { return own_with_joint([](CollectionJoint &j) { j.values[5] = collection_bits(-0.5f); }); }},
        {"a spherical joint without its flags", "bad spherical joint values",
         [] { return own_with_joint([](CollectionJoint &j) { j.values.pop_back(); }); }},
        {"a spherical joint with more values", "a record is longer than its contents",
         [] { return own_with_joint([](CollectionJoint &j) { j.values.push_back(0); }); }},
        {"unknown record kind", "unknown record kind", [] { return one_record(42, Bytes(4)); }},
        {"foreign bytes in a mesh record", "its cooked mesh bytes are refused",
         [] { return one_record(COLLECTION_CONVEX_MESH, Bytes(64, 0x5a)); }},
        {"triangle bytes in a convex record", "its cooked mesh bytes are refused",
         [] { return one_record(COLLECTION_CONVEX_MESH, cooked_triangles()); }},
        {"a mesh record longer than its mesh", "a mesh record is longer than its cooked bytes",
         [] {
             // The record's own length includes the four extra bytes, so the stream as a whole is
             // consistent and the surplus shows when the mesh has been read.
             Bytes cooked = cooked_convex();
             cooked.resize(cooked.size() + 4);
             return one_record(COLLECTION_CONVEX_MESH, cooked);
         }},
        {"a material record one byte short", "bad material record",
         [] { return one_record(COLLECTION_MATERIAL, Bytes(19)); }},
        {"restitution above 1", "material values out of range",
         [] {
             PhysxCollectionWriter w;
             w.material(1, 0.5f, 0.5f, 1.5f);
             return w.bytes();
         }},
        {"two objects with one id", "two objects with one serial id",
         [] {
             PhysxCollectionWriter w;
             w.material(5, 0.1f, 0.1f, 0.1f);
             w.material(5, 0.2f, 0.2f, 0.2f);
             return w.bytes();
         }},
        {"a shape with its actor's id", "two objects with one serial id",
         [] { return own_with([](CollectionActor &a) { a.shapes[0].id = 10; }); }},
        {"a missing material", "a shape's material is missing",
         [] { return own_with([](CollectionActor &a) { a.shapes[0].materials = {77}; }); }},
        {"no material", "bad material count",
         [] { return own_with([](CollectionActor &a) { a.shapes[0].materials.clear(); }); }},
        {"a missing mesh", "a shape's convex mesh is missing or its scale is bad",
         [] { return own_with([](CollectionActor &a) { a.shapes[1].mesh = 77; }); }},
        {"a material where a mesh belongs", "a shape's convex mesh is missing or its scale is bad",
         [] { return own_with([](CollectionActor &a) { a.shapes[1].mesh = 5; }); }},
        {"a simulated trigger", "bad shape flags",
         [] {
             return own_with([](CollectionActor &a) {
                 a.shapes[0].flags = PxShapeFlag::eSIMULATION_SHAPE | PxShapeFlag::eTRIGGER_SHAPE;
             });
         }},
        {"unknown shape flags", "bad shape flags",
         [] { return own_with([](CollectionActor &a) { a.shapes[0].flags = 0x80; }); }},
        {"unknown geometry", "unknown geometry type",
         [] { return own_with([](CollectionActor &a) { a.shapes[0].geometry = 9; }); }},
        {"a rotation that is not a unit", "bad actor pose",
         [] { return own_with([](CollectionActor &a) { a.pose.rotation[3] = 2.0f; }); }},
        {"a radius that is not a number", "bad sphere",
         [] {
             // Comparisons with NaN are false, so a check like radius < 0 alone would let it
             // through.
             return own_with([](CollectionActor &a) { a.shapes[0] = collection_sphere_shape(11, std::nanf(""), 5); });
         }},
        {"a negative mass", "negative mass, inertia or damping",
         [] { return own_with([](CollectionActor &a) { a.mass = -1.0f; }); }},
        {"unknown body flags", "unknown actor or body flags",
         [] { return own_with([](CollectionActor &a) { a.body_flags = 0x40; }); }},
        {"more shapes than the record holds", "more shapes than the record can hold",
         [] {
             // The count sits at 16 + 36 + 16 + 28 = 96: the stream header, the material's record
             // of 16 + 20 bytes, the actor's record header and seven floats of pose. 1000 shapes
             // cannot fit in what follows.
             CollectionActor a;
             a.shapes.push_back(collection_sphere_shape(11, 1.0f, 5));
             PhysxCollectionWriter w;
             w.material(5, 0.1f, 0.1f, 0.1f);
             w.actor(10, a);
             Bytes b = w.bytes();
             // The shape count follows the static actor's pose.
             return with_word(b, 16 + 36 + 16 + 28, 1000);
         }},
    };
    PxCollection *shared = read(shared_bytes());
    ASSERT_NE(shared, nullptr);
    // One shared collection serves all cases, so the live figure taken after it is what the heap
    // must return to after each refusal.
    const i64 with_shared = heap.live;
    for (const Case &c : cases) {
        reports.messages.clear();
        reports.codes.clear();
        const Bytes bytes = c.bytes();
        PxCollection *refused = read(bytes, shared);
        EXPECT_EQ(refused, nullptr) << c.name;
        // Keeps a collection that was wrongly accepted from upsetting the counts of the cases that
        // follow.
        if (refused)
            release(refused);
        // Stops here if nothing was reported, as back() on an empty vector is undefined. The last
        // report is the one compared, which leaves room for an earlier one during the same read.
        ASSERT_FALSE(reports.messages.empty()) << c.name;
        EXPECT_EQ(reports.codes.back(), PxErrorCode::eINVALID_PARAMETER) << c.name;
        EXPECT_EQ(reports.messages.back(), std::string("Serialized collection `units/crate` refused: ") + c.why + ".")
            << c.name;
        // Still the shared four: material 5, which many of the streams hold ahead of the bad
        // record, must not survive the refusal.
        EXPECT_EQ(live_meshes_and_materials(), 4u) << c.name;
        EXPECT_EQ(heap.live, with_shared) << c.name;
    }
    // The own objects alone name shared ones they do not hold.
    reports.messages.clear();
    EXPECT_EQ(read(own), nullptr);
    ASSERT_EQ(reports.messages.size(), 1u);
    EXPECT_EQ(reports.messages[0], "Serialized collection `units/crate` refused: a shape's material is missing.");
    release(shared);
    EXPECT_EQ(heap.live, baseline);
}

TEST_F(PxCollectionTest, IdsNameOneObjectEachAndSurviveRemovalsAndGrowth)
{
    PxCollection *collection = PxCreateCollection();
    ASSERT_NE(collection, nullptr);
    std::vector<PxMaterial *> materials;
    // Materials at multiples of 3 are added without an id, the others with i + 1: 100 have none
    // and 200 have one. So material 1 has id 2, material 2 id 3, material 4 id 5 and material 7 id
    // 8.
    for (u32 i = 0; i < 300; ++i) {
        materials.push_back(physics->createMaterial(0.5f, 0.5f, 0.5f));
        collection->add(*materials.back(), i % 3 ? i + 1 : PX_SERIAL_OBJECT_ID_INVALID);
    }
    collection->add(*materials[0], PX_SERIAL_OBJECT_ID_INVALID);
    EXPECT_EQ(collection->getNbObjects(), 300u) << "adding an object twice lists it once";
    EXPECT_EQ(collection->getNbIds(), 200u);

    collection->addId(*materials[2], 2);
    EXPECT_EQ(reports.messages.size(), 1u) << "an id another object has is refused";
    EXPECT_EQ(collection->getId(*materials[2]), 3u);
    collection->addId(*materials[4], 1000);
    EXPECT_EQ(collection->find(1000), materials[4]);
    EXPECT_EQ(collection->find(5), nullptr) << "a new id replaces the old one";
    // Material 4 stays listed but has no id now. With materials 1 and 7 taken out as well, 300 - 2
    // = 298 objects and 200 - 3 = 197 ids remain.
    collection->removeId(1000);
    collection->remove(*materials[1]);
    collection->remove(*materials[7]);
    EXPECT_EQ(collection->getNbObjects(), 298u);
    EXPECT_EQ(collection->getNbIds(), 197u);
    for (u32 i = 0; i < 300; ++i) {
        const bool listed = i != 1 && i != 7;
        EXPECT_EQ(collection->contains(*materials[i]), listed) << i;
        const PxSerialObjectId id = i % 3 && listed && i != 4 ? i + 1 : PX_SERIAL_OBJECT_ID_INVALID;
        EXPECT_EQ(collection->getId(*materials[i]), id) << i;
        if (id != PX_SERIAL_OBJECT_ID_INVALID) {
            EXPECT_EQ(collection->find(id), materials[i]) << i;
        }
    }
    // Removal from the collection did not release them, and releaseObjects will not reach them, so
    // they are released here.
    materials[1]->release();
    materials[7]->release();
    release(collection);
    EXPECT_EQ(physics->getNbMaterials(), 0u);
}

} // namespace ironfern::px_collection_test

namespace ironfern::px_collection_test {

TEST_F(PxCollectionTest, JointsReadBackTheirActorsFramesAndValuesAndGoWithTheirCollection)
{
    PxCollection *shared = read(shared_bytes());
    ASSERT_NE(shared, nullptr);
    const i64 with_shared = heap.live;
    CollectionJoint d6;
    d6.type = PxJointConcreteType::eD6;
    d6.actors[0] = 20;
    d6.actors[1] = 10;
    d6.frames[0] = {{0.0f, 0.0f, 0.6f, 0.8f}, {1.0f, 2.0f, 3.0f}};
    d6.break_force = 500.0f;
    d6.break_torque = 600.0f;
    d6.constraint_flags = PxConstraintFlag::eCOLLISION_ENABLED;
    // Six motions come first, in the order x, y, z, twist, swing 1, swing 2; 0 is locked. The
    // words added below bring the limits, the drives and the drive target, 63 in total: 6 + 20 +
    // 24 + 13.
    d6.values = {PxD6Motion::eFREE, PxD6Motion::eLIMITED, 0, 0, 0, PxD6Motion::eFREE};
    const f32 limits[] = {0, 0, 7, 8, 0.01f, 2.5f,         // linear: stiffness 7, damping 8, value 2.5
                          0, 0, 9, 0, 0.1f,  -1,   1,      // twist
                          0, 0, 0, 0, 0.1f,  0.5f, 0.75f}; // swing
    for (f32 v : limits)
        d6.values.push_back(collection_bits(v));
    // Four words a drive: stiffness, damping, force limit and flags. The stiffness carries the
    // index, so the twist drive, number 4, must read 5004, and drive 5 is the slerp drive, which
    // gets the acceleration flag.
    for (u32 d = 0; d < 6; ++d) {
        for (f32 v : {5000.0f + d, 40.0f, 3.4028235e38f})
            d6.values.push_back(collection_bits(v));
        d6.values.push_back(d == 5 ? PxD6JointDriveFlag::eACCELERATION : 0u);
    }
    // Drive target: rotation (0, 0, 0, 1), position (1, 2, 3), then linear velocity (0.5, 0, 0)
    // and angular velocity (0, 0, 0.25).
    for (f32 v : {0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 2.0f, 3.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.25f})
        d6.values.push_back(collection_bits(v));
    PhysxCollectionWriter w;
    w.material(5, 0.1f, 0.1f, 0.1f);
    w.actor(10, dynamic_actor());
    w.actor(20, static_actor());
    w.joint(30, d6);
    w.joint(31, spherical_joint());
    PxCollection *own = read(w.bytes(), shared);
    ASSERT_NE(own, nullptr) << (reports.messages.empty() ? "" : reports.messages.back());

    PxD6Joint *joint = object<PxD6Joint>(*own, 30);
    ASSERT_NE(joint, nullptr);
    PxRigidActor *a0 = nullptr, *a1 = nullptr;
    joint->getActors(a0, a1);
    EXPECT_EQ(a0, object<PxRigidActor>(*own, 20));
    EXPECT_EQ(a1, object<PxRigidActor>(*own, 10));
    EXPECT_TRUE(same(joint->getLocalPose(PxJointActorIndex::eACTOR0), d6.frames[0]));
    PxReal force = 0, torque = 0;
    joint->getBreakForce(force, torque);
    EXPECT_EQ(force, 500.0f);
    EXPECT_EQ(torque, 600.0f);
    EXPECT_EQ(joint->getConstraintFlags(), PxConstraintFlags(PxConstraintFlag::eCOLLISION_ENABLED));
    EXPECT_EQ(joint->getMotion(PxD6Axis::eX), PxD6Motion::eFREE);
    EXPECT_EQ(joint->getMotion(PxD6Axis::eY), PxD6Motion::eLIMITED);
    EXPECT_EQ(joint->getMotion(PxD6Axis::eSWING2), PxD6Motion::eFREE);
    EXPECT_EQ(joint->getLinearLimit().value, 2.5f);
    EXPECT_EQ(joint->getLinearLimit().damping, 8.0f);
    EXPECT_EQ(joint->getTwistLimit().stiffness, 9.0f);
    EXPECT_EQ(joint->getTwistLimit().lower, -1.0f);
    EXPECT_EQ(joint->getSwingLimit().zAngle, 0.75f);
    EXPECT_EQ(joint->getDrive(PxD6Drive::eTWIST).stiffness, 5004.0f);
    EXPECT_EQ(joint->getDrive(PxD6Drive::eX).forceLimit, 3.4028235e38f);
    EXPECT_TRUE(joint->getDrive(PxD6Drive::eSLERP).flags.isSet(PxD6JointDriveFlag::eACCELERATION));
    EXPECT_EQ(joint->getDrivePosition().p, PxVec3(1, 2, 3));
    PxVec3 linear, angular;
    joint->getDriveVelocity(linear, angular);
    EXPECT_EQ(linear, PxVec3(0.5f, 0, 0));
    EXPECT_EQ(angular, PxVec3(0, 0, 0.25f));

    PxSphericalJoint *ball = object<PxSphericalJoint>(*own, 31);
    ASSERT_NE(ball, nullptr);
    ball->getActors(a0, a1);
    EXPECT_EQ(a0, object<PxRigidActor>(*own, 10));
    EXPECT_EQ(a1, nullptr);
    EXPECT_EQ(ball->getLimitCone().yAngle, 0.5f);
    EXPECT_EQ(ball->getLimitCone().zAngle, 0.25f);
    EXPECT_EQ(ball->getLimitCone().bounceThreshold, 0.5f);
    EXPECT_TRUE(ball->getSphericalJointFlags().isSet(PxSphericalJointFlag::eLIMIT_ENABLED));
    // The D6 joint holds actor 10 as its second actor and the spherical joint as its first; both
    // count.
    EXPECT_EQ(a0->getNbConstraints(), 2u);
    EXPECT_TRUE(reports.messages.empty());

    // Releasing own takes the joints with it: the heap is back at the figure from before own was
    // read.
    release(own);
    EXPECT_EQ(heap.live, with_shared);
    release(shared);
}

} // namespace ironfern::px_collection_test
