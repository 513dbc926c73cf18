// The animation blender and state-machine components over the engine's stand-ins for animation (nothing plays
// until animation exists, so an active blend is staged by hand on the blender's fields): blenders and state
// machines made from "bones" and "state_machine" resources, missing resources, the blender a state machine makes
// or keeps, rebuilds on new bones and replaced graphs, a blender that goes under a state machine, root motion,
// compaction and spawn data.
#include "animation/animation_blender.h"
#include "animation/animation_blender_to_scene_graph.h"
#include "animation/animation_player.h"
#include "animation/animation_pose.h"
#include "animation/animation_resource.h"
#include "animation/animation_state_machine.h"
#include "animation/bones_resource.h"
#include "entity/animation_blender_component.h"
#include "entity/animation_state_machine_component.h"
#include "entity/entity_manager.h"
#include "entity/property_key.h"
#include "entity/scene_graph_component.h"
#include "entity/transform_component.h"
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "render/render_world_proxy.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "scene/scene_graph.h"
#include "support/entity_manager_scope.h"
#include "support/log_lines.h"
#include "support/temp_directory.h"
#include "writers/animation_writer.h"
#include "writers/bundle_writer.h"
#include "writers/entity_writer.h"
#include "writers/state_machine_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace animation_components_test {

using namespace test;

// The human has two bones and the horse three. Tests use the difference to tell which bones an
// object was built on and to make a blend set fit or fail.
const IdString64 HUMAN("bones/human");
const IdString64 HORSE("bones/horse");
const IdString64 WALK("state_machines/walk");
// Has a blend set of two weights, which fits the human but not the horse.
const IdString64 FENCED("state_machines/fenced");
const IdString64 REACHING("state_machines/reaching");
const IdString64 CLIP("animations/wave");
// Not written to the bundle, so asking for it fails as bones and as a state machine alike.
const IdString64 ABSENT("bones/absent");
const u64 BONES_TYPE = BonesResource::RESOURCE_TYPE;
const u64 MACHINE_TYPE = AnimationStateMachine::RESOURCE_TYPE;

// Fixture that writes a small bundle to a temporary directory and loads it through the real
// resource manager. It then runs the blender and state machine components on top of real
// transforms and graphs.
class AnimationComponentsTest : public ::testing::Test {
protected:
    AnimationComponentsTest()
    {
        // Bones are checked as they load; state machines load through their loader. A machine of one layer in an
        // empty state, and one with a blend set for two bones.
        resources->register_type(BONES_TYPE)->load = load_bones_resource;
        // The type has to be registered with its load and unload functions before the loads below
        // are requested.
        ResourceTypeRecord *machine_type = resources->register_type(MACHINE_TYPE);
        machine_type->load = animation_state_machine_load;
        machine_type->unload = animation_state_machine_unload;
        StateMachineDesc machine;
        machine.layers = {{{StateMachineStateDesc{}}, 0}};
        StateMachineDesc fenced = machine;
        // The same machine as the first one plus one set of two weights, so a refusal of this
        // machine can be put down to the blend set.
        fenced.blend_sets = {{1.0f, 1.0f}};
        BundleWriter writer;
        writer.resource(BONES_TYPE, HUMAN.id, bones_bytes(2));
        writer.resource(BONES_TYPE, HORSE.id, bones_bytes(3));
        // A clip state whose animation carries a reach modifier.
        resources->register_type(AnimationResource::RESOURCE_TYPE);
        writer.resource(AnimationResource::RESOURCE_TYPE, CLIP.id, write_animation_clip(animation_clip(2, 1.0f)));
        writer.resource(MACHINE_TYPE, WALK.id, write_state_machine(machine));
        writer.resource(MACHINE_TYPE, FENCED.id, write_state_machine(fenced));
        StateMachineDesc reaching;
        StateMachineStateDesc wave;
        wave.kind = STATE_CLIP;
        // The state names its clip by id; the clip itself is a separate resource in the same
        // bundle.
        wave.clips = {CLIP.id};
        wave.modifiers = {0};
        reaching.layers = {{{wave}, 0}};
        reaching.blend_sets = {{0.0f, 1.0f}};
        reaching.constraint_target_names = {0x71};
        reaching.constraint_target_positions = {{0.0f, 5.0f, 0.0f}};
        // One reach modifier is written, and the state above lists modifier 0. This is the
        // callback that a test later counts on the blender.
        reaching.modifier_data = write_pose_modifiers({{POSE_MODIFIER_REACH, 0, 0}});
        writer.resource(MACHINE_TYPE, REACHING.id, write_state_machine(reaching));
        // Both files have to be on disk under these names before the reader is created, since the
        // reader opens them by name.
        EXPECT_TRUE(write_whole_file(directory / "animation", writer.bundle()));
        EXPECT_TRUE(write_whole_file(directory / "animation.stream", writer.stream_file()));
        bundle = std::make_unique<BundleReader>(file_system, "animation", "animation.stream");
        // The index is read before the loads, which find their resources in the bundle through it.
        EXPECT_NE(bundle->read_index(), nullptr);
        for (auto [type, name] : loaded())
            resources->load(type, name, bundle.get());
        // Completes the requested loads, so a test can get its resources straight away.
        resources->flush();
    }
    // State machines refer to blenders, and both refer to graphs, so they are destroyed in that
    // order. Resources are unloaded once none of these objects use them, and the manager goes
    // last, while the bundle and loader still exist.
    ~AnimationComponentsTest() override
    {
        machines.reset();
        blenders.reset();
        graphs.reset();
        transforms.reset();
        for (auto [type, name] : loaded())
            resources->unload(type, name, bundle.get());
        resources.reset();
    }
    // Used for loading and unloading alike, so each load has its matching unload. Bones and the
    // clip are listed ahead of the machines.
    static std::vector<std::pair<u64, u64>> loaded()
    {
        return {{BONES_TYPE, HUMAN.id},  {BONES_TYPE, HORSE.id},    {AnimationResource::RESOURCE_TYPE, CLIP.id},
                {MACHINE_TYPE, WALK.id}, {MACHINE_TYPE, FENCED.id}, {MACHINE_TYPE, REACHING.id}};
    }
    const void *bones(IdString64 name) { return resources->get(BONES_TYPE, name.id); }
    // n bones named like the nodes of give_graph, one LOD of all of them.
    static std::vector<u8> bones_bytes(u32 n)
    {
        // The words are the bone count, the LOD count, the bone names and the bone count of the
        // LOD. For n = 2 they are 2, 1, 0x700, 0x701, 2, which makes 20 bytes.
        std::vector<u32> words = {n, 1};
        for (u32 k = 0; k < n; ++k)
            words.push_back(0x700 + k);
        words.push_back(n);
        std::vector<u8> bytes(4 * words.size());
        std::memcpy(bytes.data(), words.data(), bytes.size());
        return bytes;
    }

    Entity entity() { return entity_manager()->create(nullptr); }
    u32 give_graph(Entity e, u32 nodes)
    {
        SceneGraph description(nodes);
        for (u32 k = 0; k < nodes; ++k) {
            description.local[k] = LocalTransform::identity();
            // The nodes form a chain: node k links to node k - 1, held in the upper 16 bits, and
            // node 0 has link 0.
            description.links[k] = k ? ((k - 1) << 16) | 1u : 0u;
            description.names[k] = IdString32::from_id(0x700 + k);
            description.world[k] = Matrix4x4::identity();
        }
        // A second call for the same entity reaches the existing instance, so setting the scene
        // then replaces its graph. One test relies on this to swap a graph while keeping its
        // index.
        const u32 s = graphs->create(e, 0);
        graphs->set_scene(s, &description);
        return s;
    }
    void set_machine(u32 i, const char *key, const char *value)
    {
        // Goes through the property interface with a path and a string. The component turns the
        // string into the id that its name getters return.
        machines->set_property(i, property_key_from_path(key), PropertyValue::string(value));
    }
    // Looks the instance up at each call, because compaction and destruction can change the index
    // an entity has.
    AnimationBlender *blender_of(Entity e) { return blenders->blender(blenders->lookup(e, 0)); }
    AnimationStateMachine *machine_of(Entity e) { return machines->state_machine(machines->lookup(e, 0)); }
    // The blender's clean-up, then the state machines', as the world's component step runs them, until the
    // random runs have reached every dead entity.
    void sweep()
    {
        // A clean-up call examines a random part of the instances, so one round may miss a dead
        // entity. With the handful of entities used here, 1000 rounds are ample.
        for (u32 round = 0; round < 1000; ++round) {
            blenders->collect_dead_instances();
            blenders->gc_step();
            machines->collect_dead_instances();
            machines->gc_step();
        }
    }

    // Members are declared in order of dependence: allocators, threads, pool, jobs and players
    // first, then the files and resources, and the components last, each built on objects above
    // it.
    EntityManagerScope entity_manager_scope;
    ProxyAllocator thread_allocator{"animation_components_test_threads", *default_allocator(), 1};
    ProxyAllocator backing{"animation_components_test", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager job_manager{thread_allocator, pool};
    AnimationPlayer players{job_manager};
    TempDirectory directory;
    DiskFileSystem file_system{directory.path().c_str()};
    std::unique_ptr<BundleReader> bundle;
    ResourceLoader loader{threads, nullptr};
    // Held by a pointer so that the destructor can end the manager after the components but before
    // the loader and the bundle.
    std::unique_ptr<ResourceManager> resources = std::make_unique<ResourceManager>(loader);
    RenderWorldProxy proxy;
    std::unique_ptr<TransformComponent> transforms = std::make_unique<TransformComponent>(proxy, backing);
    std::unique_ptr<SceneGraphComponent> graphs =
        std::make_unique<SceneGraphComponent>(proxy, resources.get(), *transforms, backing);
    std::unique_ptr<AnimationBlenderComponent> blenders =
        std::make_unique<AnimationBlenderComponent>(resources.get(), players, *transforms, graphs.get(), backing);
    std::unique_ptr<AnimationStateMachineComponent> machines =
        std::make_unique<AnimationStateMachineComponent>(resources.get(), graphs.get(), *blenders, backing);
};

// Sets the two names one after the other as properties, checks the objects that result, and then
// changes the bones to see which of them are rebuilt.
TEST_F(AnimationComponentsTest, AStateMachineMakesTheBlenderWithItsBonesAndNewBonesRebuildOnlyTheMachine)
{
    const Entity e = entity();
    const u32 s = give_graph(e, 2);
    const u32 i = machines->create(e, 0);
    set_machine(i, "bones", "bones/human");
    // The bones alone make no machine. This second name completes the pair, and the blender and
    // the machine are made here.
    set_machine(i, "state_machine", "state_machines/walk");

    AnimationBlender *blender = blender_of(e);
    AnimationStateMachine *machine = machines->state_machine(i);
    ASSERT_NE(blender, nullptr);
    ASSERT_NE(machine, nullptr);
    EXPECT_EQ(blender->bones(), bones(HUMAN));
    // The machine drives the very blender that the component holds for the entity, so the
    // addresses are compared.
    EXPECT_EQ(&machine->blender(), blender);
    EXPECT_EQ(machine->bones(), bones(HUMAN));
    EXPECT_EQ(machine->resource(), resources->get(MACHINE_TYPE, WALK.id));
    EXPECT_EQ(machine->scene_graph(), graphs->scene_graph(s));
    EXPECT_EQ(blenders->writer(blenders->lookup(e, 0))->scene_graph(), graphs->scene_graph(s));

    // The new machine has three bones over a blender with two. That is accepted here because this
    // machine has no blend sets whose length would have to match.
    set_machine(i, "bones", "bones/horse");
    EXPECT_EQ(blender_of(e), blender) << "the existing blender stays";
    EXPECT_EQ(blender->bones(), bones(HUMAN)) << "and keeps its bones";
    ASSERT_NE(machines->state_machine(i), nullptr);
    EXPECT_EQ(machines->state_machine(i)->bones(), bones(HORSE));
    EXPECT_EQ(machines->bones_name(i), HORSE.id);
    EXPECT_EQ(machines->state_machine_name(i), WALK.id);
}

// Follows one entity from a state machine without bones, through bones that do not exist, to
// working bones, and checks what is kept and what is made on the way.
TEST_F(AnimationComponentsTest, MissingResourcesWarnKeepTheNamesAndMakeNothing)
{
    LogLines log;
    const Entity e = entity();
    const u32 i = machines->create(e, 0);
    set_machine(i, "state_machine", "state_machines/walk"); // no bones named yet
    set_machine(i, "bones", "bones/absent");
    EXPECT_EQ(machines->state_machine(i), nullptr);
    // The bones are checked before the blender is touched, so a failure leaves no empty instance
    // behind.
    EXPECT_EQ(blenders->lookup(e, 0), 0u) << "no blender instance either";
    // The names survive the failure. That is why setting good bones further down is enough to make
    // the machine without naming it again.
    EXPECT_EQ(machines->state_machine_name(i), WALK.id);
    EXPECT_EQ(machines->bones_name(i), ABSENT.id);
    ASSERT_EQ(log.warnings.size(), 2u);
    // The first warning came from naming the machine while there were no bones; this second one
    // comes from the bones that cannot be found.
    EXPECT_EQ(log.warnings[1], std::string("AnimationStateMachineComponent: Cannot get bones resource `") +
                                   format_id64(ABSENT) + "`; no state machine is made");

    const u32 b = blenders->create(e, 0);
    blenders->set_property(b, property_key_from_path("bones"), PropertyValue::string("bones/absent"));
    EXPECT_EQ(blenders->blender(b), nullptr);
    EXPECT_EQ(log.warnings.size(), 3u);
    // A blender instance without a blender gets the state machine's bones.
    set_machine(i, "bones", "bones/human");
    ASSERT_NE(blenders->blender(b), nullptr);
    EXPECT_EQ(blenders->blender(b)->bones(), bones(HUMAN));
    EXPECT_NE(machines->state_machine(i), nullptr);
}

// Takes the blender away in three ways, by new bones, by destroying the instance and by the death
// of the entity, and checks that no state machine keeps a reference to it.
TEST_F(AnimationComponentsTest, ABlenderThatGoesNeverLeavesAStateMachineDrivingIt)
{
    // The count is shared by all state machines in the process, so the test measures differences
    // from this value.
    const u32 live_machines = AnimationStateMachine::live_count();
    const Entity a = entity(), b = entity(), c = entity();
    for (Entity e : {a, b, c}) {
        const u32 i = machines->create(e, 0);
        // Sets both names in one call, which makes the machine and, as the entity has none yet,
        // its blender.
        machines->set_state_machine(i, WALK.id, HUMAN.id);
    }
    ASSERT_EQ(AnimationStateMachine::live_count(), live_machines + 3);

    // New bones on the blender: the machine is rebuilt over the new blender.
    blenders->set_property(blenders->lookup(a, 0), property_key_from_path("bones"),
                           PropertyValue::string("bones/horse"));
    ASSERT_NE(machine_of(a), nullptr);
    // A machine holds a reference to its blender, so the new blender needs a new machine. Equal
    // addresses show that the new machine was given the new blender.
    EXPECT_EQ(&machine_of(a)->blender(), blender_of(a));
    EXPECT_EQ(blender_of(a)->bones(), bones(HORSE));

    // A script's destroy of the blender instance.
    blenders->destroy(blenders->lookup(b, 0));
    // Just the machine object goes. Its instance stays and still knows its names.
    EXPECT_EQ(machine_of(b), nullptr);
    EXPECT_EQ(machines->state_machine_name(machines->lookup(b, 0)), WALK.id) << "the names stay";

    // A dead entity: its blender goes in the blender's sweep first; the machines' update skips it meanwhile.
    entity_manager()->destroy(c);
    // The clean-up picks instances at random, so it is repeated until the entity is gone. The
    // limit turns a failure into a failed check instead of an endless loop.
    for (u32 round = 0; round < 1000 && blenders->lookup(c, 0); ++round)
        blenders->collect_dead_instances();
    EXPECT_EQ(blenders->lookup(c, 0), 0u);
    EXPECT_EQ(machine_of(c), nullptr);
    // At this point the machine instance of the dead entity still exists but holds no machine.
    // Both updates have to cope with that.
    machines->update(0.1f);
    blenders->update(0.1f);
    for (u32 round = 0; round < 1000 && machines->lookup(c, 0); ++round)
        machines->collect_dead_instances();
    EXPECT_EQ(machines->lookup(c, 0), 0u);
    // Three machines were made; those of b and c are gone, so the one of a remains.
    EXPECT_EQ(AnimationStateMachine::live_count(), live_machines + 1);
}

// Destroys two of six entities and checks that the names, machines, blenders and writers of the
// survivors still belong to the right entity.
TEST_F(AnimationComponentsTest, CompactionKeepsEveryInstancesNamesAndObjectsWithItsEntity)
{
    std::vector<Entity> entities;
    for (u32 k = 0; k < 6; ++k) {
        entities.push_back(entity());
        // Odd entities get the horse and even ones the human, so data that ends up with a
        // neighbour shows as wrong bones.
        machines->set_state_machine(machines->create(entities.back(), 0), WALK.id, k % 2 ? HORSE.id : HUMAN.id);
    }
    // Objects are compared by address: an instance may move to another index, but its machine and
    // blender have to stay the same objects.
    std::vector<AnimationStateMachine *> before_machines;
    std::vector<AnimationBlender *> before_blenders;
    for (Entity e : entities) {
        before_machines.push_back(machine_of(e));
        before_blenders.push_back(blender_of(e));
    }
    // The two dead entities were created early, so they leave gaps in front of later instances.
    entity_manager()->destroy(entities[0]);
    entity_manager()->destroy(entities[2]);
    sweep();
    for (u32 k : {1u, 3u, 4u, 5u}) {
        const Entity e = entities[k];
        // The index is looked up again, since the clean-up may have moved the instance.
        const u32 i = machines->lookup(e, 0);
        ASSERT_NE(i, 0u) << k;
        EXPECT_EQ(machines->state_machine(i), before_machines[k]) << k;
        EXPECT_EQ(machines->bones_name(i), k % 2 ? HORSE.id : HUMAN.id) << k;
        EXPECT_EQ(machines->state_machine_name(i), WALK.id) << k;
        EXPECT_EQ(blender_of(e), before_blenders[k]) << k;
        // The writer has a reference to a blender of its own, so it is checked separately from the
        // blender pointer.
        EXPECT_EQ(blenders->writer(blenders->lookup(e, 0))->blender().bones(), bones(k % 2 ? HORSE : HUMAN)) << k;
    }
    EXPECT_EQ(machines->lookup(entities[0], 0), 0u);
    EXPECT_EQ(blenders->lookup(entities[2], 0), 0u);
}

// Tries one machine with a set of two weights against combinations of its own bones and those of a
// blender that was there first.
TEST_F(AnimationComponentsTest, BlendSetsMustCoverTheBonesOfTheMachineAndOfAnEarlierBlender)
{
    LogLines log;
    struct Case {
        IdString64 blender_bones; // none: the machine makes the blender
        IdString64 machine_bones;
        bool made;
    } cases[] = {
        {IdString64(), HUMAN, true},
        {IdString64(), HORSE, false},
        {HUMAN, HUMAN, true},
        {HORSE, HUMAN, false}, // the blender keeps its three bones
    };
    for (const Case &c : cases) {
        const Entity e = entity();
        give_graph(e, 2);
        // With bones given, the blender exists before the machine and keeps them; otherwise the
        // machine creates the blender from its own bones.
        if (c.blender_bones.id)
            blenders->set_bones(blenders->create(e, 0), static_cast<const BonesResource *>(bones(c.blender_bones)));
        // Cleared for each case, so the single error expected below belongs to this case.
        log.clear();
        machines->set_state_machine(machines->create(e, 0), FENCED.id, c.machine_bones.id);
        EXPECT_EQ(machine_of(e) != nullptr, c.made) << c.blender_bones.id << " " << c.machine_bones.id;
        if (!c.made) {
            ASSERT_EQ(log.errors.size(), 1u);
            EXPECT_NE(log.errors[0].find("has a blend set of 2 weights for 3 bones"), std::string::npos)
                << log.errors[0];
        }
    }
}

// Runs a blender whose animation calls into the state machine, removes the machine and runs the
// blender again.
TEST_F(AnimationComponentsTest, AMachineThatGoesTakesItsPoseModifiersOffTheBlender)
{
    const Entity e = entity();
    give_graph(e, 2);
    const u32 i = machines->create(e, 0);
    machines->set_state_machine(i, REACHING.id, HUMAN.id);
    ASSERT_NE(machine_of(e), nullptr);
    // The machine has put its one reach modifier on the newest animation of layer 0. Without this
    // check the rest of the test could pass with nothing to remove.
    ASSERT_EQ(blender_of(e)->layers()[0].animations.back().callback_count, 1u);
    blenders->update(0.1f);
    // The machine goes and no other takes the blender over; the sanitizer sees any call into the old one.
    LogLines log;
    // This id names no state machine resource. The old machine is dropped and none replaces it,
    // while the blender remains with its layers.
    machines->set_state_machine(i, ABSENT.id, HUMAN.id);
    EXPECT_EQ(machine_of(e), nullptr);
    // If the modifier were still attached, this update would call into the destroyed machine.
    blenders->update(0.1f);
    EXPECT_FALSE(blender_of(e)->has_pose);
}

// Swaps the graph under a running pair of writer and machine, and then destroys it. Both hold a
// pointer to the graph and have to follow each change.
TEST_F(AnimationComponentsTest, AReplacedGraphRebuildsTheWriterAndTheStateMachineOverTheNewGraph)
{
    const Entity e = entity();
    const u32 s = give_graph(e, 2);
    machines->set_state_machine(machines->create(e, 0), WALK.id, HUMAN.id);
    // The entity already has a graph instance, so this sets a new three-node graph at the same
    // index s.
    give_graph(e, 3);
    // Fetched after the swap, because a pointer taken earlier would refer to the replaced graph.
    SceneGraph *graph = graphs->scene_graph(s);
    ASSERT_NE(machine_of(e), nullptr);
    EXPECT_EQ(machine_of(e)->scene_graph(), graph);
    EXPECT_EQ(blenders->writer(blenders->lookup(e, 0))->scene_graph(), graph);
    EXPECT_EQ(&machine_of(e)->blender(), blender_of(e));

    graphs->destroy(s);
    // Writer and machine outlive the graph, with their pointers set to null.
    EXPECT_EQ(blenders->writer(blenders->lookup(e, 0))->scene_graph(), nullptr);
    EXPECT_EQ(machine_of(e)->scene_graph(), nullptr);
}

// The root mode decides where an active blend goes. Zero writes the nodes and queues the graph for
// rendering, while the position mode adds the root bone's motion to the entity's transform.
TEST_F(AnimationComponentsTest, AnActiveBlendQueuesTheGraphInRootModeZeroOrMovesTheTransformByTheRootDelta)
{
    const Entity e = entity();
    const u32 t = transforms->create(e, 0);
    const u32 s = give_graph(e, 2);
    const u32 b = blenders->create(e, 0);
    blenders->set_bones(b, static_cast<const BonesResource *>(bones(HUMAN)));
    AnimationBlender &blender = *blenders->blender(b);
    // Creating the graph may have queued it already. Emptying the queue makes the counts below
    // show what the blender's updates added.
    graphs->flush_render_transforms();

    // Nothing plays: neither the graph nor the transform changes.
    blender.root_mode = AnimationBlender::POSITION;
    blenders->update(0.1f);
    EXPECT_EQ(graphs->render_refresh_count(), 0u);
    EXPECT_EQ(transforms->world(t).m[12], 0.0f);

    // A held pose whose root bone carries a motion of (1, 0, 2) and a quarter turn about z every frame.
    AnimationPose pose(*default_allocator(), blender.bones()->bone_count(), 0, nullptr);
    pose.positions()[0] = {1.0f, 0.0f, 2.0f};
    // The quarter turn is there to be ignored: under the position mode it must change neither the
    // transform's rotation nor the direction of the motion.
    pose.rotations()[0] = {0.0f, 0.0f, 0.7071068f, 0.7071068f};
    // With a fade time of zero the pose has its full weight from the first update, so the first
    // frame already moves by the whole step.
    blender.crossfade_pose(pose.view(), 0, 0.0f, nullptr, 0);
    for (u32 frame = 1; frame <= 2; ++frame) {
        blenders->update(0.1f);
        // The motion adds up frame by frame: x is 1 and then 2, z is 2 and then 4.
        EXPECT_EQ(transforms->world(t).m[12], f32(frame)) << frame;
        EXPECT_EQ(transforms->world(t).m[14], 2.0f * f32(frame)) << frame;
        // A quarter turn about z would make this element 0, so a value of 1 shows that no rotation
        // was applied.
        EXPECT_NEAR(transforms->world(t).m[0], 1.0f, 1e-6f) << "rotation is not in the mode";
    }

    graphs->flush_render_transforms();
    blender.root_mode = 0;
    // Remembered so that the checks below can show that the transform stays where root motion left
    // it.
    const f32 x = transforms->world(t).m[12];
    blenders->update(0.1f);
    EXPECT_EQ(graphs->render_refresh_count(), 1u);
    EXPECT_EQ(graphs->render_refresh(0), s);
    EXPECT_EQ(transforms->world(t).m[12], x);

    // Once nothing has weight the blender is inactive again and changes nothing.
    blender.fade_out_layer(0, 0.0f);
    blender.root_mode = AnimationBlender::POSITION;
    graphs->flush_render_transforms();
    blenders->update(0.1f);
    blender.root_mode = 0;
    blenders->update(0.1f);
    EXPECT_EQ(graphs->render_refresh_count(), 0u);
    EXPECT_EQ(transforms->world(t).m[12], x);

    // Root motion without a transform and the graph step without a graph are skipped.
    const Entity bare = entity();
    // This entity has neither a transform nor a graph, so each mode meets the case where its
    // target is absent.
    const u32 lone = blenders->create(bare, 0);
    blenders->set_bones(lone, static_cast<const BonesResource *>(bones(HUMAN)));
    blenders->blender(lone)->crossfade_pose(pose.view(), 0, 0.0f, nullptr, 0);
    blenders->blender(lone)->root_mode = AnimationBlender::POSITION;
    blenders->update(0.1f);
    blenders->blender(lone)->root_mode = 0;
    blenders->update(0.1f);
    // The update did not create a transform in order to have something to move.
    EXPECT_EQ(transforms->lookup(bare, 0), 0u);
}

// Spawns blenders and a state machine from written bytes, first on fresh entities and then over
// existing ones, with data cut short to show where the spawn stops.
TEST_F(AnimationComponentsTest, SpawnEntriesMakeOrReplaceObjectsAndDamagedDataStopsTheSpawn)
{
    LogLines log;
    const Entity a = entity(), b = entity();
    // Each entry has id 0, so two entries for one entity address the same instance.
    const u32 ids[3] = {0, 0, 0};
    std::vector<u8> bytes = animation_blender_instance(HUMAN.id);
    const std::vector<u8> horse = animation_blender_instance(HORSE.id);
    bytes.insert(bytes.end(), horse.begin(), horse.end());
    const u32 first[2] = {0, 1};
    // The temporary vector lives until the end of this statement, which covers the whole call that
    // uses its data.
    blenders->spawn(std::vector<Entity>{a, b}.data(), 2, first, ids, bytes.data(), u32(bytes.size()));
    ASSERT_NE(blender_of(a), nullptr);
    EXPECT_EQ(blender_of(b)->bones(), bones(HORSE));

    // Spawning over an existing blender replaces it and its writer.
    const u32 made = AnimationBlender::made_count(), gone = AnimationBlender::destroyed_count();
    const u32 writers_gone = AnimationBlenderToSceneGraph::destroyed_count();
    const u32 again[2] = {0, 0};
    // Both entries now belong to a, and the last byte is withheld. The first entry is complete and
    // replaces the blender; the second is one byte short and is refused.
    blenders->spawn(&a, 2, again, ids, bytes.data(), u32(bytes.size() - 1));
    EXPECT_EQ(AnimationBlender::made_count(), made + 1);
    EXPECT_EQ(AnimationBlender::destroyed_count(), gone + 1);
    EXPECT_EQ(AnimationBlenderToSceneGraph::destroyed_count(), writers_gone + 1);
    // The horse of the refused second entry was not applied. Had it been, these would be the
    // horse's bones and the counters would have risen by two.
    EXPECT_EQ(blender_of(a)->bones(), bones(HUMAN));
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_EQ(log.errors[0], "AnimationBlenderComponent: Spawn data of \"animation_blender\" is damaged at instance 1 "
                             "of 2");

    const Entity c = entity();
    std::vector<u8> machine_bytes = animation_state_machine_instance(WALK.id, HORSE.id);
    const u32 one[1] = {0};
    machines->spawn(&c, 1, one, ids, machine_bytes.data(), u32(machine_bytes.size()));
    ASSERT_NE(machine_of(c), nullptr);
    // The entity had no blender, so the machine made one from the bones named in its own entry.
    EXPECT_EQ(blender_of(c)->bones(), bones(HORSE));
    // With 15 bytes the entry is incomplete, which adds the second error of this test.
    machines->spawn(&c, 1, one, ids, machine_bytes.data(), 15);
    EXPECT_EQ(log.errors.size(), 2u);
}

} // namespace animation_components_test
} // namespace ironfern
