/*
 * Fills a UnitResource from a binary stream, finds its parts by name and hands its geometry and
 * physics shapes to the renderer and the physics library. UnitResource::read drives a short-lived
 * UnitStreamReader, whose section methods run in stream order because later sections name nodes,
 * meshes and objects that earlier ones produced. After a read, bind_geometry_data points
 * geometries at trees inside the unit's own table, while create_render_resources and
 * create_physics_meshes build the runtime objects, each with a matching release call. A failed
 * read leaves a partly filled unit, which the destructor still frees.
 */
#include "render/unit_resource.h"

#include "foundation/log.h"
#include "physics/physics_sdk.h"
#include "render/record_reading.h"
#include "render/scene_graph_record.h"

#include <cmath>
#include <cstring>

namespace ironfern {

namespace {

// Smallest stream size of each list record, so that a count can be checked before anything is sized from it.
constexpr u64 GEOMETRY_MIN = 80, SKIN_MIN = 12, GROUP_MIN = 8, MESH_MIN = 48, ACTOR_MIN = 45, SHAPE_MIN = 84,
              CAMERA_MIN = 88, LIGHT_MIN = 68, LOD_MIN = 44, LOD_STEP_MIN = 12, TERRAIN_MIN = 56, PATCH_SIZE = 24,
              TERRAIN_LAYER_MIN = 308, LAYER_RECORD_SIZE = 20, JOINT_MIN = 116, MOVER_SIZE = 28,
              STRING_PAIR_MIN = 12, SLOT_SIZE = 12, VEHICLE_MIN = 252, VEHICLE_PART_MIN = 153;

// Tags for the untyped pointers in the object table. The stream holds table indices and not these
// values, so reference() can tell a wrong kind only by comparing the tag stored with the entry.
enum UnitObjectKind : u32 {
    OBJECT_GEOMETRY,
    OBJECT_SKIN,
    OBJECT_MESH,
    OBJECT_ACTOR,
    OBJECT_CAMERA,
    OBJECT_LIGHT,
    OBJECT_LOD,
    OBJECT_TERRAIN,
    OBJECT_VEHICLE,
};

// One row of the object table. The pointer is borrowed: the unit's own arrays hold the object, and
// the destructor of UnitResource frees it.
struct UnitObject {
    void *object;
    u32 kind;
};

// Reads one stream into a UnitResource; every failing check sets m_error and answers false, so the sections stop at
// the first fault. The object table lives only for the read: entry 0 names nothing.
class UnitStreamReader {
public:
    // Keeps references to the caller's reader, unit and error pointer, so all three must outlive
    // this object. Errors written to m_error appear in the caller's variable at once.
    UnitStreamReader(StreamReader &reader, UnitResource &unit, const char *&out_error)
        : m_reader(reader), m_unit(unit), m_error(out_error), m_objects(*unit.allocator)
    {
        // The placeholder makes the first real object number 1. Its kind equals OBJECT_GEOMETRY,
        // but reference() returns on index 0 before it looks at the table.
        m_objects.push_back({nullptr, 0});
    }

    // Runs the sections as one && chain, so the order of the operands is the layout of the stream
    // and the first false skips the rest. Moving a section would make every later one read the
    // wrong bytes.
    bool read()
    {
        // The leading word is read to step past it; its value is not kept.
        m_reader.read_u32();
        // Geometries and skins must precede meshes, which refer to them by table index. Meshes
        // must precede LOD objects and visibility groups, whose entries are checked against the
        // mesh count. The simple animation groups pass no index kind, so their entries are stored
        // without that check.
        return read_geometries() && read_skins() &&
               read_checked_byte_array(m_reader, m_unit.simple_animation_data, "simple animation data", m_error) &&
               read_groups(m_unit.simple_animation_groups, "simple animation groups", nullptr) &&
               read_scene_graph() && read_meshes() && read_actors() && read_cameras() && read_lights() &&
               read_lod_objects() && read_terrains() && read_joints() && read_movers() && read_string_pairs() &&
               read_flag_and_state_machine() && read_script_data() &&
               read_groups(m_unit.visibility_groups, "visibility groups", "mesh") &&
               read_checked_byte_array(m_reader, m_unit.flow_data, "flow data", m_error) &&
               read_checked_byte_array(m_reader, m_unit.flow_resource, "flow resource", m_error) &&
               read_checked_byte_array(m_reader, m_unit.geometry_data_table, "geometry data table", m_error) &&
               read_checked_byte_array(m_reader, m_unit.discarded_physics_block, "discarded physics block",
                                       m_error) &&
               read_checked_byte_array(m_reader, m_unit.physics_data, "physics data", m_error) &&
               read_default_material_and_slots() &&
               read_checked_byte_array(m_reader, m_unit.cloth_data, "cloth data", m_error) && read_vehicles() &&
               read_bones_resource();
    }

private:
    // Stores the pointer, not a copy of the text, and returns false so that a check can report and
    // leave in one statement.
    bool fail(const char *text)
    {
        m_error = text;
        return false;
    }
    // Single field reads are not tested one by one. A section asks here after its loop, which
    // turns a stream that ran out into an error before the next section starts.
    bool ok()
    {
        if (m_reader.failed())
            return fail("the data ends early");
        return true;
    }
    // Reads a list's length and checks it against the bytes left, using the smallest size one
    // record can have. Call it before any resize or loop that depends on the length, so that a
    // damaged count cannot demand a huge allocation.
    bool count(u32 &out_count, u64 min_record, const char *what)
    {
        out_count = m_reader.read_u32();
        return record_count_fits(m_reader, out_count, min_record, what, m_error);
    }
    // Numbers objects by the order of these calls across all kinds. With two geometries and one
    // skin read, the geometries are 1 and 2, the skin is 3 and the first mesh becomes 4.
    void add_object(void *object, u32 kind) { m_objects.push_back({object, kind}); }
    // 0 names nothing; anything else must be an earlier object of the kind.
    bool reference(u32 kind, const char *what, void *&out_object)
    {
        const u32 index = m_reader.read_u32();
        out_object = nullptr;
        if (index == 0)
            return true;
        // Both tests are needed: the first keeps the index inside the table, the second makes the
        // caller's static_cast from void* valid. If object 3 is a skin, a geometry reference of 3
        // fails although the index exists.
        if (index >= m_objects.size() || m_objects[index].kind != kind)
            return fail(format_message("%s reference %u is not a %s of the %u objects read", what, index, what,
                                       m_objects.size() - 1));
        out_object = m_objects[index].object;
        return true;
    }
    // Reads a scene graph node index and checks its range, so it works only after read_scene_graph
    // has set node_count.
    bool node(u32 &out_node, const char *what)
    {
        out_node = m_reader.read_u32();
        // After a failed read the number means nothing, so no range error is raised for it; the
        // section's ok() then reports the short data instead.
        if (out_node >= m_unit.scene_graph.node_count && !m_reader.failed())
            return fail(format_message("%s node %u of %u", what, out_node, m_unit.scene_graph.node_count));
        return true;
    }
    // Both helpers copy n four-byte values straight from the stream, so the bytes are taken as
    // they lie, with no conversion. The caller must have n elements of room at out.
    void floats(f32 *out, u32 n) { m_reader.read_bytes(out, n * 4); }
    void words(u32 *out, u32 n) { m_reader.read_bytes(out, n * 4); }
    // Reads a counted list of word pairs into one flat array: pair p lies at 2p and 2p + 1. The
    // count is in pairs of 8 bytes, so a count of 3 gives six words.
    bool pairs(Array<u32> &out, const char *what)
    {
        u32 n;
        if (!count(n, 8, what))
            return false;
        out.resize(n * 2);
        words(out.data(), n * 2);
        return true;
    }

    // Each geometry goes into the unit and the object table before its content is read. If the
    // content then fails, the unit already holds the object and its destructor frees it; the other
    // pointer lists follow the same order.
    bool read_geometries()
    {
        u32 n;
        if (!count(n, GEOMETRY_MIN, "geometries"))
            return false;
        m_unit.geometries.grow(n);
        for (u32 i = 0; i < n; ++i) {
            // Made from the geometry allocator and also given it for its own use, unlike the other
            // objects, so the destructor must delete it through the same allocator.
            MeshGeometry *geometry = m_unit.geometry_allocator.make_new<MeshGeometry>(m_unit.geometry_allocator);
            m_unit.geometries.push_back(geometry);
            add_object(geometry, OBJECT_GEOMETRY);
            // A local reason, not m_error, lets the message be wrapped with the index of the
            // failing geometry.
            const char *reason = nullptr;
            if (!read_mesh_geometry(m_reader, *geometry, reason))
                return fail(format_message("geometry %u: %s", i, reason));
        }
        return ok();
    }

    // Reads the skins without checking the nodes their bones name, because the scene graph is not
    // there yet; read_scene_graph makes up for that.
    bool read_skins()
    {
        u32 n;
        if (!count(n, SKIN_MIN, "skins"))
            return false;
        m_unit.skins.grow(n);
        for (u32 i = 0; i < n; ++i) {
            SkinData *skin = m_unit.allocator->make_new<SkinData>(*m_unit.allocator);
            m_unit.skins.push_back(skin);
            add_object(skin, OBJECT_SKIN);
            const char *reason = nullptr;
            if (!read_skin(m_reader, *skin, reason))
                return fail(format_message("skin %u: %s", i, reason));
        }
        return ok();
    }

    // index_kind: for visibility groups, the entries index the unit's meshes.
    bool read_groups(Array<NamedU32List> &out, const char *what, const char *index_kind)
    {
        u32 n;
        if (!count(n, GROUP_MIN, what))
            return false;
        out.resize(n);
        for (u32 i = 0; i < n; ++i) {
            out[i].name = m_reader.read_u32();
            if (!read_checked_u32_list(m_reader, out[i].list, what, m_error))
                return false;
            // The entries are used as indices into meshes, so each must be below its size. This
            // branch needs read_meshes to have run.
            if (index_kind)
                for (u32 mesh : out[i].list)
                    if (mesh >= m_unit.meshes.size())
                        return fail(format_message("%s %u names %s %u of %u", what, i, index_kind, mesh,
                                                   m_unit.meshes.size()));
        }
        return ok();
    }

    // Reads the node hierarchy and then closes the check that read_skins had to leave open. Later
    // sections use the node count set here through node().
    bool read_scene_graph()
    {
        SceneGraph &graph = m_unit.scene_graph;
        if (!read_scene_graph_record(m_reader, graph, m_error))
            return false;
        const u32 n = graph.node_count;
        // Skins came before the graph: their bones name its nodes.
        for (u32 s = 0; s < m_unit.skins.size(); ++s)
            for (u32 bone_node : m_unit.skins[s]->nodes)
                if (bone_node >= n)
                    return fail(format_message("skin %u names node %u of %u", s, bone_node, n));
        return true;
    }

    // Reads the drawable parts and ties each to a node, a geometry and a skin. A record is 48
    // bytes: five words (name, node, two references, culling flags) and seven floats, which is why
    // MESH_MIN is 48.
    bool read_meshes()
    {
        u32 n;
        if (!count(n, MESH_MIN, "meshes"))
            return false;
        m_unit.meshes.grow(n);
        for (u32 i = 0; i < n; ++i) {
            MeshTemplate *mesh = m_unit.allocator->make_new<MeshTemplate>();
            *mesh = {};
            m_unit.meshes.push_back(mesh);
            add_object(mesh, OBJECT_MESH);
            mesh->name = m_reader.read_u32();
            void *geometry = nullptr, *skin = nullptr;
            if (!node(mesh->node, "mesh") || !reference(OBJECT_GEOMETRY, "geometry", geometry) ||
                !reference(OBJECT_SKIN, "skin", skin))
                return false;
            // Either pointer may be null, since reference 0 names nothing. Code that uses a mesh
            // has to allow for a missing geometry or skin.
            mesh->geometry = static_cast<MeshGeometry *>(geometry);
            mesh->skin = static_cast<SkinData *>(skin);
            mesh->culling_flags = m_reader.read_u32();
            floats(mesh->bounding_volume, 7);
            // A batch picks its bone set by index from the mesh's skin, and the two are read
            // apart, so only here can they be matched. Without a skin there is nothing to compare
            // and the batch numbers are left unchecked.
            if (mesh->geometry && mesh->skin)
                for (const GeometryBatch &batch : mesh->geometry->batches)
                    if (batch.bone_set >= mesh->skin->bone_sets.size())
                        return fail(format_message("mesh %u draws bone set %u of %u", i, batch.bone_set,
                                                   mesh->skin->bone_sets.size()));
        }
        return ok();
    }

    // Reads one collision shape. The part each type shares takes at least 84 bytes: three words, a
    // 16-float pose, the length of the cooked data and one more word. What follows depends on the
    // type.
    bool read_shape(UnitShapeTemplate &shape)
    {
        shape.type = m_reader.read_u32();
        shape.material = m_reader.read_u32();
        shape.shape_template = m_reader.read_u32();
        floats(shape.local_pose.m, 16);
        if (!read_checked_byte_array(m_reader, shape.cooked_data, "cooked shape data", m_error))
            return false;
        shape.shape_value = m_reader.read_u32();
        // Sphere, box and capsule carry one, three and two words, a height field five words and a
        // byte. Any other type adds nothing, so its next bytes belong to the following shape; a
        // new type with extra fields needs a case here or the rest of the stream is misread.
        switch (shape.type) {
        case UNIT_SHAPE_SPHERE: words(shape.geometry, 1); break;
        case UNIT_SHAPE_BOX: words(shape.geometry, 3); break;
        case UNIT_SHAPE_CAPSULE: words(shape.geometry, 2); break;
        case UNIT_SHAPE_HEIGHT_FIELD:
            // The stream holds the second field first.
            shape.geometry[1] = m_reader.read_u32();
            shape.geometry[0] = m_reader.read_u32();
            words(shape.geometry + 2, 3);
            shape.geometry_flag = m_reader.read_u8();
            break;
        default: break;
        }
        return ok();
    }

    // Reads the actors with their shapes nested inside. ACTOR_MIN counts an actor without shapes:
    // five words including the shape count, six floats and the enabled byte, 45 bytes in all.
    bool read_actors()
    {
        u32 n;
        if (!count(n, ACTOR_MIN, "actors"))
            return false;
        m_unit.actors.grow(n);
        for (u32 i = 0; i < n; ++i) {
            UnitActorTemplate *actor = m_unit.allocator->make_new<UnitActorTemplate>(*m_unit.allocator);
            m_unit.actors.push_back(actor);
            add_object(actor, OBJECT_ACTOR);
            actor->name = m_reader.read_u32();
            actor->actor_template = m_reader.read_u32();
            if (!node(actor->node, "actor"))
                return false;
            actor->settings_override = m_reader.read_f32();
            u32 shapes;
            if (!count(shapes, SHAPE_MIN, "shapes"))
                return false;
            actor->shapes.resize(shapes);
            for (UnitShapeTemplate &shape : actor->shapes)
                if (!read_shape(shape))
                    return false;
            floats(actor->actor_values, 6);
            actor->enabled = m_reader.read_u8();
        }
        return ok();
    }

    // Reads the cameras. Six words come first and then 32 bytes for each eye, and the minimum of
    // 88 bytes leaves room for two eyes (24 + 64).
    bool read_cameras()
    {
        u32 n;
        if (!count(n, CAMERA_MIN, "cameras"))
            return false;
        m_unit.cameras.grow(n);
        for (u32 i = 0; i < n; ++i) {
            CameraTemplate *camera = m_unit.allocator->make_new<CameraTemplate>();
            *camera = {};
            m_unit.cameras.push_back(camera);
            add_object(camera, OBJECT_CAMERA);
            camera->name = m_reader.read_u32();
            if (!node(camera->node, "camera"))
                return false;
            camera->near_range = m_reader.read_f32();
            camera->far_range = m_reader.read_f32();
            camera->mode = m_reader.read_u32();
            camera->projection_type = m_reader.read_u32();
            for (CameraProjection &eye : camera->eyes) {
                eye.vertical_fov = m_reader.read_f32();
                floats(eye.frustum, 4);
                floats(eye.shear, 2);
                eye.kind = m_reader.read_u32();
            }
            // Modes 0 and 1 are accepted. The check sits after the eyes because their layout does
            // not depend on the mode.
            if (camera->mode > 1)
                return fail(format_message("camera %u has mode %u", i, camera->mode));
        }
        return ok();
    }

    // Reads the lights, each a fixed 68 bytes: four words, eleven floats and a 64-bit material id.
    // Types 0 to 3 are accepted and any other fails the whole read.
    bool read_lights()
    {
        u32 n;
        if (!count(n, LIGHT_MIN, "lights"))
            return false;
        m_unit.lights.grow(n);
        for (u32 i = 0; i < n; ++i) {
            LightTemplate *light = m_unit.allocator->make_new<LightTemplate>();
            *light = {};
            m_unit.lights.push_back(light);
            add_object(light, OBJECT_LIGHT);
            light->name = m_reader.read_u32();
            if (!node(light->node, "light"))
                return false;
            floats(light->values, 11);
            light->type = m_reader.read_u32();
            light->flags = m_reader.read_u32();
            light->material = m_reader.read_u64();
            if (light->type > 3)
                return fail(format_message("light %u has type %u", i, light->type));
        }
        return ok();
    }

    // Reads the level-of-detail objects. Each step has its two bounds and a list of the meshes it
    // covers, so meshes must have been read before this section.
    bool read_lod_objects()
    {
        u32 n;
        if (!count(n, LOD_MIN, "LOD objects"))
            return false;
        m_unit.lod_objects.grow(n);
        for (u32 i = 0; i < n; ++i) {
            LODDescription *lod = m_unit.allocator->make_new<LODDescription>(*m_unit.allocator);
            m_unit.lod_objects.push_back(lod);
            add_object(lod, OBJECT_LOD);
            lod->name = m_reader.read_u32();
            if (!node(lod->node, "LOD object"))
                return false;
            u32 steps;
            if (!count(steps, LOD_STEP_MIN, "LOD steps"))
                return false;
            lod->steps.resize(steps);
            for (LODStep &step : lod->steps) {
                step.upper_bound = m_reader.read_f32();
                step.lower_bound = m_reader.read_f32();
                if (!read_checked_u32_list(m_reader, step.meshes, "LOD step meshes", m_error))
                    return false;
                // These are plain indices into meshes counted from 0, not object table numbers
                // counted from 1, so reference() would be wrong here.
                for (u32 mesh : step.meshes)
                    if (mesh >= m_unit.meshes.size())
                        return fail(format_message("LOD object %u names mesh %u of %u", i, mesh,
                                                   m_unit.meshes.size()));
            }
            // The volume comes before the flags here, while a mesh record stores its flags first.
            floats(lod->bounding_volume, 7);
            lod->culling_flags = m_reader.read_u32();
        }
        return ok();
    }

    // Fills a channel's fixed set of entries. No count is stored, so the size of the entries array
    // itself decides how many bytes are consumed.
    void read_terrain_channel(TerrainChannelRecord &channel)
    {
        channel.word = m_reader.read_u32();
        for (auto &entry : channel.entries) {
            entry.name = m_reader.read_u64();
            entry.a = m_reader.read_u32();
            entry.b = m_reader.read_u32();
        }
    }

    // Reads the terrains: a flat patch list, a bounded number of layers with their channels and
    // records, and a closing byte block.
    bool read_terrains()
    {
        u32 n;
        if (!count(n, TERRAIN_MIN, "terrains"))
            return false;
        m_unit.terrains.grow(n);
        for (u32 i = 0; i < n; ++i) {
            TerrainDescription *terrain = m_unit.allocator->make_new<TerrainDescription>(*m_unit.allocator);
            m_unit.terrains.push_back(terrain);
            add_object(terrain, OBJECT_TERRAIN);
            terrain->name = m_reader.read_u32();
            terrain->second_word = m_reader.read_u32();
            floats(terrain->bounding_volume, 7);
            terrain->third_word = m_reader.read_u32();
            u32 patches;
            if (!count(patches, PATCH_SIZE, "terrain patches"))
                return false;
            // A patch is 24 bytes, kept as six consecutive words: patch p starts at word 6p, so
            // two patches fill words 0 to 11.
            terrain->patches.resize(patches * 6);
            words(terrain->patches.data(), patches * 6);
            terrain->fourth_word = m_reader.read_u32();
            terrain->layer_count = m_reader.read_u32();
            // Two limits apply to the layer count. This one keeps the index l within the maximum
            // the description allows, and the next one checks that the stream has bytes for that
            // many layers.
            if (terrain->layer_count > MAX_TERRAIN_LAYERS)
                return fail(format_message("terrain %u has %u layers (at most %u)", i, terrain->layer_count,
                                           MAX_TERRAIN_LAYERS));
            if (!record_count_fits(m_reader, terrain->layer_count, TERRAIN_LAYER_MIN, "terrain layers", m_error))
                return false;
            for (u32 l = 0; l < terrain->layer_count; ++l) {
                TerrainLayer &layer = terrain->layers[l];
                layer.name = m_reader.read_u64();
                layer.word = m_reader.read_u32();
                layer.kind = m_reader.read_u32();
                for (auto &channel : layer.channels) {
                    channel.word = m_reader.read_u32();
                    read_terrain_channel(channel.channel);
                }
                layer.record_count = m_reader.read_u32();
                // The same pair of limits guards the records, which are also written by index
                // without resizing anything.
                if (layer.record_count > MAX_TERRAIN_LAYER_RECORDS)
                    return fail(format_message("terrain %u layer %u has %u records (at most %u)", i, l,
                                               layer.record_count, MAX_TERRAIN_LAYER_RECORDS));
                if (!record_count_fits(m_reader, layer.record_count, LAYER_RECORD_SIZE, "terrain layer records",
                                       m_error))
                    return false;
                for (u32 r = 0; r < layer.record_count; ++r) {
                    layer.records[r].word = m_reader.read_u32();
                    words(layer.records[r].values, 4);
                }
            }
            if (!read_checked_byte_array(m_reader, terrain->data, "terrain data", m_error))
                return false;
        }
        return ok();
    }

    // Reads the joints into an array of values, so they get no object table number. The two actor
    // words are stored as they come and are not compared with the actors read before.
    bool read_joints()
    {
        u32 n;
        if (!count(n, JOINT_MIN, "joints"))
            return false;
        m_unit.joints.resize(n);
        for (JointTemplate &joint : m_unit.joints) {
            // Resets the record first, so that extra has a defined value for the kinds that do not
            // store it.
            joint = {};
            joint.name = m_reader.read_u32();
            joint.first_actor = m_reader.read_u32();
            joint.second_actor = m_reader.read_u32();
            words(joint.values, JOINT_VALUE_COUNT);
            joint.kind = m_reader.read_u32();
            // Only kind 0 has one more word in the stream. Reading it for another kind would take
            // the first word of the next joint and shift all that follows.
            if (joint.kind == 0)
                joint.extra = m_reader.read_u32();
        }
        return ok();
    }

    // Reads the movers. A record has a fixed 28 bytes, a name and six setting words, so MOVER_SIZE
    // is the exact size and not just a lower limit.
    bool read_movers()
    {
        u32 n;
        if (!count(n, MOVER_SIZE, "movers"))
            return false;
        m_unit.movers.resize(n);
        for (MoverTemplate &mover : m_unit.movers) {
            mover.name = m_reader.read_u32();
            words(mover.settings, 6);
        }
        return ok();
    }

    // Reads a length in bytes and then that many characters. The length is checked with a record
    // size of 1, and an empty string leaves out as it was.
    bool read_string(DynamicString &out, const char *what)
    {
        const u32 length = m_reader.read_u32();
        if (!record_count_fits(m_reader, length, 1, what, m_error))
            return false;
        if (length == 0)
            return true;
        out.resize(length);
        m_reader.read_bytes(out.data(), length);
        return true;
    }

    // Reads named pairs of strings. The 12-byte minimum is the name and two lengths of zero.
    bool read_string_pairs()
    {
        u32 n;
        if (!count(n, STRING_PAIR_MIN, "named string pairs"))
            return false;
        m_unit.named_string_pairs.resize(n);
        for (NamedStringPair &pair : m_unit.named_string_pairs) {
            pair.name = m_reader.read_u32();
            if (!read_string(pair.first, "a named string") || !read_string(pair.second, "a named string"))
                return false;
        }
        return ok();
    }

    // Reads the bones flag and the state machine name that follows it. The ok() at the end catches
    // characters that were cut short, which read_string does not test.
    bool read_flag_and_state_machine()
    {
        m_unit.has_bones = m_reader.read_u8();
        return read_string(m_unit.state_machine, "the state machine name") && ok();
    }

    // Reads the block into a temporary array first, because the property blob takes it through
    // assign_bytes, which checks its form and can refuse it.
    bool read_script_data()
    {
        Array<u8> bytes(*m_unit.allocator);
        if (!read_checked_byte_array(m_reader, bytes, "script data", m_error))
            return false;
        // An empty block keeps the default; a stored one must be a well-formed blob.
        if (!bytes.empty() && !m_unit.script_data.assign_bytes(bytes.data(), bytes.size()))
            return fail("the script data is not a well-formed property blob");
        return ok();
    }

    // Reads the fallback material and the slot table. Slots keep their stream order, and
    // material_slot_index searches them by halves, so the data has to list them by ascending
    // slot_name.
    bool read_default_material_and_slots()
    {
        m_unit.default_material = m_reader.read_u64();
        u32 n;
        if (!count(n, SLOT_SIZE, "material slots"))
            return false;
        m_unit.material_slots.resize(n);
        for (MaterialSlot &slot : m_unit.material_slots) {
            slot.slot_name = m_reader.read_u32();
            slot.material = m_reader.read_u64();
        }
        return ok();
    }

    // Reads one vehicle part. With empty lists it takes 153 bytes: 37 words, the two list lengths,
    // and one flag byte. The fields are packed without padding, so the order of these calls
    // matters.
    bool read_vehicle_part(VehiclePart &part)
    {
        part.first = m_reader.read_u32();
        if (!pairs(part.pairs, "vehicle part pairs"))
            return false;
        words(part.words, 11);
        part.flag = m_reader.read_u8();
        words(part.after_flag, 3);
        words(part.block, 7);
        if (!read_checked_u32_list(m_reader, part.list, "a vehicle part list", m_error))
            return false;
        words(part.tail, 14);
        return ok();
    }

    // Reads the vehicles with their nested parts. VEHICLE_MIN is the sum of the fixed fields, four
    // flag bytes among them, with the lists and parts empty; adding or dropping a field here means
    // changing it too.
    bool read_vehicles()
    {
        u32 n;
        if (!count(n, VEHICLE_MIN, "vehicles"))
            return false;
        m_unit.vehicles.grow(n);
        for (u32 i = 0; i < n; ++i) {
            VehicleDescription *vehicle = m_unit.allocator->make_new<VehicleDescription>(*m_unit.allocator);
            m_unit.vehicles.push_back(vehicle);
            add_object(vehicle, OBJECT_VEHICLE);
            vehicle->flag = m_reader.read_u8();
            words(vehicle->header, 4);
            vehicle->a_word = m_reader.read_u32();
            if (!pairs(vehicle->a_pairs, "vehicle pairs"))
                return false;
            words(vehicle->a_block, 7);
            words(vehicle->a_tail_words, 2);
            vehicle->a_tail_flag = m_reader.read_u8();
            words(vehicle->a_tail, 6);
            words(vehicle->b, 5);
            words(vehicle->c, 7);
            vehicle->second_flag = m_reader.read_u8();
            words(vehicle->words_1, 2);
            if (!read_checked_u32_list(m_reader, vehicle->list, "a vehicle list", m_error))
                return false;
            words(vehicle->words_2, 2);
            words(vehicle->d, 9);
            words(vehicle->e, 9);
            if (!pairs(vehicle->pairs, "vehicle pairs"))
                return false;
            vehicle->f_flag = m_reader.read_u8();
            words(vehicle->f, 4);
            u32 parts;
            if (!count(parts, VEHICLE_PART_MIN, "vehicle parts"))
                return false;
            // The parts are sized only after count() has accepted their number, and each then
            // reads its own lists.
            vehicle->parts.resize(parts);
            for (VehiclePart &part : vehicle->parts)
                if (!read_vehicle_part(part))
                    return false;
        }
        return ok();
    }

    // The last field of the stream. Bytes after it are neither read nor reported.
    bool read_bones_resource()
    {
        m_unit.bones_resource = m_reader.read_u64();
        return ok();
    }

    StreamReader &m_reader;
    UnitResource &m_unit;
    // Refers to the caller's pointer, which lets the shared checked-read helpers and fail() report
    // through the same place.
    const char *&m_error;
    Array<UnitObject> m_objects;
};

// Returns the first item with the name, or -1 if there is none. It needs no order, so it suits
// lists that are not sorted by name.
template <class T> i32 linear_find(const Array<T> &items, u32 name)
{
    for (u32 i = 0; i < items.size(); ++i)
        if (items[i].name == name)
            return i32(i);
    return -1;
}

// Needs items in ascending key order and keeps the search range as [low, high). In names 10, 20,
// 30, 40 a search for 25 tests 30, then 20, leaves low and high at 2 and returns -1. With equal
// names it may return any of them, and an empty array gives -1 at once.
template <class T, class Key> i32 binary_find(const Array<T> &items, u32 name, Key key)
{
    u32 low = 0, high = items.size();
    while (low < high) {
        const u32 middle = low + (high - low) / 2;
        const u32 value = key(items[middle]);
        if (value == name)
            return i32(middle);
        if (value < name)
            low = middle + 1;
        else
            high = middle;
    }
    return -1;
}

// The triangle tree of a geometry lies wholly inside the table: header, nodes, and the items every leaf names;
// inner nodes skip to a node index within the array.
bool tree_fits(const u8 *table, u64 table_size, u64 offset)
{
    // The offset comes from the data as 64 bits here, so the sums below cannot wrap as they could
    // in 32 bits.
    if (offset + 12 > table_size)
        return false;
    u32 header[3];
    std::memcpy(header, table + offset, 12);
    // Header offsets count from the tree's start, not the table's. For a tree at 20 with header
    // {3, 12, 108}, the nodes start at 32 and end at 128, where the items start.
    const u64 nodes = offset + header[1], items = offset + header[2];
    if (nodes + u64(header[0]) * 32 > table_size || items > table_size)
        return false;
    for (u32 i = 0; i < header[0]; ++i) {
        i32 range[2];
        std::memcpy(range, table + nodes + u64(i) * 32 + 24, 8);
        if (range[0] < 0) {
            // An inner node must skip forward: -first lies above i and at most at the node count,
            // which means the end of the walk. INT32_MIN is refused first because negating it
            // overflows.
            if (range[0] == INT32_MIN || u32(-range[0]) > header[0] || u32(-range[0]) <= i)
                return false;
        } else if (range[1] < range[0] || items + u64(range[1]) * 4 > table_size) {
            return false;
        }
    }
    return true;
}

} // namespace

// Several arrays draw on allocators that are members themselves: geometries,
// discarded_physics_block and physics_data. C++ initialises members in the order the class
// declares them, so each of these allocators has to be declared before its array.
UnitResource::UnitResource(Allocator &resource_allocator)
    : allocator(&resource_allocator), geometry_allocator("MeshGeometry", resource_allocator, 1),
      geometries(geometry_allocator), skins(resource_allocator), lod_objects(resource_allocator),
      terrains(resource_allocator), material_slots(resource_allocator), geometry_data_table(resource_allocator),
      simple_animation_data(resource_allocator), simple_animation_groups(resource_allocator),
      actors(resource_allocator), joints(resource_allocator), movers(resource_allocator),
      discarded_physics_allocator(resource_allocator), discarded_physics_block(discarded_physics_allocator),
      physics_allocator(resource_allocator), physics_data(physics_allocator), cloth_data(resource_allocator),
      named_string_pairs(resource_allocator), state_machine(resource_allocator),
      visibility_groups(resource_allocator), flow_data(resource_allocator), flow_resource(resource_allocator),
      flow_instance_data(resource_allocator), flow_subflow_links(resource_allocator),
      scene_graph(0, resource_allocator), meshes(resource_allocator), script_data(resource_allocator),
      cameras(resource_allocator), lights(resource_allocator), vehicles(resource_allocator)
{
}

// Frees the objects behind the pointer arrays, each through the allocator that made it. The body
// releases no render resources or physics meshes, so the two release methods have to be called
// earlier, while their context and SDK are at hand.
UnitResource::~UnitResource()
{
    for (MeshGeometry *geometry : geometries)
        geometry_allocator.make_delete(geometry);
    for (SkinData *skin : skins)
        allocator->make_delete(skin);
    for (LODDescription *lod : lod_objects)
        allocator->make_delete(lod);
    for (TerrainDescription *terrain : terrains)
        allocator->make_delete(terrain);
    for (UnitActorTemplate *actor : actors)
        allocator->make_delete(actor);
    for (MeshTemplate *mesh : meshes)
        allocator->make_delete(mesh);
    for (CameraTemplate *camera : cameras)
        allocator->make_delete(camera);
    for (LightTemplate *light : lights)
        allocator->make_delete(light);
    for (VehicleDescription *vehicle : vehicles)
        allocator->make_delete(vehicle);
    // The array's storage also comes from geometry_allocator, so it is handed back here while that
    // allocator is still alive.
    geometries.set_capacity(0);
}

// Fills this unit from the stream and answers false with out_error set by the failing check. The
// object table goes away with the local reader. Geometry trees are not bound here; that is left to
// bind_geometry_data.
bool UnitResource::read(StreamReader &reader, const char *&out_error)
{
    UnitStreamReader stream(reader, *this, out_error);
    const bool read_ok = stream.read();
    // The block had to be read to reach the sections behind it, and its memory is given back
    // whether or not the read succeeded.
    discarded_physics_block.set_capacity(0);
    return read_ok;
}

// Passes the context to every geometry. Undo it with release_render_resources before the unit is
// destroyed.
void UnitResource::create_render_resources(RenderResourceContext *context)
{
    for (MeshGeometry *geometry : geometries)
        geometry->create_render_resources(context);
}

void UnitResource::release_render_resources(RenderResourceContext *context)
{
    for (MeshGeometry *geometry : geometries)
        geometry->release_render_resources(context);
}

// Turns the cooked bytes of mesh and height field shapes into physics objects. A shape that cannot
// be made is logged and left null, and the loop goes on, so one bad shape does not stop the
// others.
void UnitResource::create_physics_meshes(PhysicsSdk &physics)
{
    // Indexed by type minus UNIT_SHAPE_TRIANGLE_MESH, so the three types need consecutive values
    // in this order.
    static const char *const kind_names[] = {"triangle mesh", "convex mesh", "height field"};
    for (UnitActorTemplate *actor : actors)
        for (u32 index = 0; index < actor->shapes.size(); ++index) {
            UnitShapeTemplate &shape = actor->shapes[index];
            // Spheres, boxes and capsules need no cooked object. Shapes that already have one are
            // passed over, so a repeated call does not make a second object and lose the first.
            if (shape.type < UNIT_SHAPE_TRIANGLE_MESH || shape.type > UNIT_SHAPE_HEIGHT_FIELD || shape.physics_object)
                continue;
            const u8 *cooked = shape.cooked_data.data();
            const u32 size = shape.cooked_data.size();
            if (shape.type == UNIT_SHAPE_TRIANGLE_MESH)
                shape.physics_object = physics.create_triangle_mesh(cooked, size);
            else if (shape.type == UNIT_SHAPE_CONVEX_MESH)
                shape.physics_object = physics.create_convex_mesh(cooked, size);
            else
                shape.physics_object = physics.create_height_field(cooked, size);
            // The physics library files bad cooked bytes under invalid parameters, which its report filter drops:
            // without this the actor would silently lose its shape.
            if (!shape.physics_object)
                log_error("Physics",
                          format_message("unit `%s`: actor `%s`, shape %u: the %s could not be made from its %u "
                                         "cooked bytes",
                                         format_id64(IdString64::from_id(name)),
                                         format_id32(IdString32::from_id(actor->name)), index,
                                         kind_names[shape.type - UNIT_SHAPE_TRIANGLE_MESH], size));
            // Empties the cooked data once it has been tried, so a shape is built from it once per
            // read: after release_physics_meshes there are no bytes left to build it again.
            shape.cooked_data.resize(0);
        }
}

// Gives back what create_physics_meshes made. The type selects the release call, so it must not
// change between the two.
void UnitResource::release_physics_meshes(PhysicsSdk &physics)
{
    for (UnitActorTemplate *actor : actors)
        for (UnitShapeTemplate &shape : actor->shapes) {
            if (!shape.physics_object)
                continue;
            if (shape.type == UNIT_SHAPE_TRIANGLE_MESH)
                physics.release_triangle_mesh(shape.physics_object);
            else if (shape.type == UNIT_SHAPE_CONVEX_MESH)
                physics.release_convex_mesh(shape.physics_object);
            else if (shape.type == UNIT_SHAPE_HEIGHT_FIELD)
                physics.release_height_field(shape.physics_object);
            // Clearing the pointer makes a second call harmless, because shapes without an object
            // are skipped.
            shape.physics_object = nullptr;
        }
}

// Attaches triangle trees to geometries after a read. The table starts with an entry count,
// followed by pairs of geometry index and tree offset, the offset counted from the table's start.
// An empty table is normal and leaves the geometries as they are.
void UnitResource::bind_geometry_data()
{
    const u64 size = geometry_data_table.size();
    if (size == 0)
        return;
    const u8 *table = geometry_data_table.data();
    u32 count = 0;
    if (size >= 4)
        std::memcpy(&count, table, 4);
    // Three entries need 3 * 8 + 4 = 28 bytes. The product is taken in 64 bits so that a large
    // count cannot wrap to a small number and pass. Below 4 bytes count is still 0, which is what
    // the message prints.
    if (size < 4 || u64(count) * 8 + 4 > size) {
        log_warning("Unit", format_message("unit `%s`: the geometry data table of %llu bytes cannot hold %u entries",
                                           format_id64(IdString64::from_id(name)), (unsigned long long)size, count));
        return;
    }
    for (u32 i = 0; i < count; ++i) {
        u32 entry[2];
        std::memcpy(entry, table + 4 + u64(i) * 8, 8);
        // The geometry index is tested before the tree. A bad entry costs only that geometry its
        // tree, and the rest are still bound.
        if (entry[0] >= geometries.size() || !tree_fits(table, size, entry[1])) {
            log_warning("Unit", format_message("unit `%s`: geometry data entry %u (geometry %u, offset %u) lies "
                                               "outside its arrays and is skipped",
                                               format_id64(IdString64::from_id(name)), i, entry[0], entry[1]));
            continue;
        }
        // Points into geometry_data_table and copies nothing, so that array must not be resized or
        // refilled while a geometry uses its tree. If two entries name the same geometry, the
        // later one wins.
        geometries[entry[0]]->triangle_tree = table + entry[1];
    }
}

// The resource arrives untyped and the cast is unchecked, so it has to be a UnitResource. A null
// one is ignored.
void UnitResource::resolve_flow(void *, void *resource, ResourceManager &)
{
    if (!resource)
        return;
    // Sub-flows are laid out once flow resources exist; until then resolving only marks the resource.
    static_cast<UnitResource *>(resource)->flow_resolved = 1;
}

// Joints are searched one by one, so they may come in any order; -1 means that no joint has the
// name.
i32 UnitResource::joint_index(u32 joint_name) const { return linear_find(joints, joint_name); }

i32 UnitResource::mover_index(u32 mover_name) const { return linear_find(movers, mover_name); }

// Has its own loop because actors holds pointers, while linear_find reads the name from the items
// themselves. The first match is returned, or -1.
i32 UnitResource::actor_index(u32 actor_name) const
{
    // The actors of the physics data block join the search once physics reads that block.
    for (u32 i = 0; i < actors.size(); ++i)
        if (actors[i]->name == actor_name)
            return i32(i);
    return -1;
}

// Needs the groups in ascending order of name. They stay in stream order and are not sorted on
// reading, so the order has to come from the data.
i32 UnitResource::visibility_group_index(u32 group_name) const
{
    return binary_find(visibility_groups, group_name, [](const VisibilityGroup &g) { return g.name; });
}

// Has the same need for ascending names as the visibility groups.
i32 UnitResource::simple_animation_group_index(u32 group_name) const
{
    return binary_find(simple_animation_groups, group_name, [](const SimpleAnimationGroup &g) { return g.name; });
}

// Compares slot_name, not material, so two slots may share a material without disturbing the
// search.
i32 UnitResource::material_slot_index(u32 slot_name) const
{
    return binary_find(material_slots, slot_name, [](const MaterialSlot &s) { return s.slot_name; });
}

// Fills the summary by position, so this list must follow the field order of UnitResourceSummary
// exactly. Two exchanged counts would still compile. The flow, physics and geometry table entries
// are sizes in bytes, while the others count records.
void summarize_unit_resource(const UnitResource &unit, UnitResourceSummary &out)
{
    out = {unit.geometries.size(),
           unit.skins.size(),
           unit.scene_graph.node_count,
           unit.meshes.size(),
           unit.actors.size(),
           unit.cameras.size(),
           unit.lights.size(),
           unit.lod_objects.size(),
           unit.terrains.size(),
           unit.joints.size(),
           unit.movers.size(),
           unit.vehicles.size(),
           unit.material_slots.size(),
           unit.visibility_groups.size(),
           unit.flow_data.size(),
           unit.physics_data.size(),
           unit.geometry_data_table.size()};
}

} // namespace ironfern
