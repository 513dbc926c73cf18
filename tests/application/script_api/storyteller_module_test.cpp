// The Storyteller script module over a booted game holding one level with a story: playing it by name on the world's
// storyteller, steering it by id, the loop-mode constants, and what a wrong level, name, id or storyteller value
// gives.
#include "unit_script_fixture.h"
#include "world/level_resource.h"
#include "world/storyteller.h"
#include "writers/level_writer.h"

namespace ironfern::application_test {
namespace storyteller_module_test {

std::vector<ApplicationFixture::BootResource> story_level()
{
    test::LevelDesc desc;
    test::LevelStoryDesc story;
    story.name = IdString32("intro").id;
    story.start_time = 0;
    story.end_time = 8;
    desc.story_list = {story};
    return {{LevelResource::RESOURCE_TYPE, IdString64("levels/story").id, test::write_level(desc).bytes}};
}

TEST(StorytellerModule, PlaysALevelStoryByNameAndSteersItById)
{
    UnitScript s;
    s.boot_units(EMPTY_BOOT_SCRIPT, false, story_level());
    ASSERT_EQ(s.run("S = ironfern.Storyteller w = Application.new_world() l = World.load_level(w, 'levels/story') "
                    "st = World.storyteller(w) id = S.play_level_story(st, l, 'intro') return type(id)"),
              "number");
    EXPECT_EQ(s.run("return S.is_playing(st, id), S.time(st, id), S.length(st, id), S.start_time(st, id), "
                    "S.end_time(st, id), S.NONE, S.LOOP, S.PING_PONG"),
              "true,0,8,0,8,0,1,2");
    EXPECT_EQ(s.run("S.set_loop_mode(st, id, S.LOOP) S.set_loop_range(st, id, 1, 3) S.set_time(st, id, 2.5) "
                    "S.set_speed(st, id, 2) return S.time(st, id), S.start_time(st, id), S.end_time(st, id)"),
              "2.5,1,3");
    Storyteller *storyteller = s.world("w")->storyteller();
    storyteller->update(0.5f); // 3.5 wraps to 1.5
    EXPECT_EQ(s.run("return S.time(st, id), st:is_playing(id)"), "1.5,true");
    EXPECT_EQ(s.run("S.stop(st, id) return S.is_playing(st, id), S.time(st, id)"), "false,0");
}

TEST(StorytellerModule, WrongLevelsNamesIdsAndStorytellersPlayAndChangeNothing)
{
    UnitScript s;
    s.boot_units(EMPTY_BOOT_SCRIPT, false, story_level());
    s.run("S = ironfern.Storyteller w = Application.new_world() l = World.load_level(w, 'levels/story') "
          "st = World.storyteller(w) other = World.storyteller(Application.new_world())");
    EXPECT_EQ(s.run("return S.play_level_story(st, l, 'missing')"), "nil");
    {
        Warnings warnings("Lua");
        // A level of another world, and values that are no level at all.
        EXPECT_EQ(s.run("return S.play_level_story(other, l, 'intro'), S.play_level_story(st, 5, 'intro'), "
                        "S.play_level_story(st, w, 'intro')"),
                  "nil,nil,nil");
        EXPECT_EQ(warnings.texts.size(), 3u);
        EXPECT_EQ(s.run("return select('#', S.time(w, 0)), select('#', S.is_playing(nil, 0))"), "0,0");
        EXPECT_EQ(warnings.texts.size(), 5u);
    }
    EXPECT_EQ(s.world("w")->storyteller()->is_playing(0), false);
    EXPECT_EQ(s.run("S.set_time(st, -1, 3) S.set_speed(st, 2^40, 1) "
                    "return S.is_playing(st, -1), S.time(st, 0.5), S.length(st, 2^40)"),
              "false,0,0");
    // Once its world is gone the storyteller's value reaches nothing.
    Warnings warnings("Lua");
    EXPECT_EQ(s.run("Application.release_world(w) return select('#', S.time(st, 0))"), "0");
    EXPECT_EQ(warnings.texts.size(), 1u);
}

} // namespace storyteller_module_test
} // namespace ironfern::application_test
