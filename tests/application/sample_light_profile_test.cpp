// The sample's light profile (samples/hello/lights/spot.ies, in its boot package) from the data this build made of
// it, with rendering on: the render configuration's add_atlas_texture makes "ies_atlas" on the device and enters it,
// with its size, in the global resource set; the profile, brought in after it, takes the atlas's first row and queues
// its copy; applying the configuration again leaves one atlas of the name, and unloading it releases the atlas and
// drops the copy.
#include "application/application.h"
#include "application/application_options.h"
#include "application_fixture.h"
#include "foundation/id_string.h"
#include "render/add_atlas_texture_modifier.h"
#include "render/ies_resource.h"
#include "render/render_globals.h"
#include "render/render_interface.h"
#include "render/render_resource_set.h"
#include "render/resource_generator.h"
#include "render/resource_generator_set.h"
#include "render/texture_atlas_registry.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ironfern::application_test {
namespace sample_light_profile_test {

TEST(SampleLightProfile, TheRenderConfigurationsAtlasHoldsTheBootPackagesProfileUntilItIsUnloaded)
{
    const SampleOptions sample("--data-dir", "database", {});
    Recording recording;
    g_recording = &recording;
    {
        Application app(sample.options, make_recording_game);
        app.initialise();
        ASSERT_TRUE(app.booted());
        RenderInterface &renderer = *app.render_interface();
        const u32 atlas_key = IdString32("ies_atlas").id;
        TextureAtlasRegistry &atlases = *render_globals_texture_atlas_registry();
        const TextureDescription *texture = atlases.texture(atlas_key);
        ASSERT_NE(texture, nullptr);
        EXPECT_NE(texture->handle & 0xffffff, TextureDescription::NO_HANDLE);
        EXPECT_EQ(texture->core.format, PIXEL_FORMAT_R16F);
        EXPECT_EQ(renderer.global_resources().find(atlas_key), texture);
        const ResourceGenerator *generator = renderer.resource_generators().find(IdString32("light_profiles").id);
        ASSERT_NE(generator, nullptr);
        ASSERT_EQ(generator->modifiers().size(), 1u);
        const auto &sizes = static_cast<const AddAtlasTextureModifier *>(generator->modifiers()[0])->sizes;
        ASSERT_EQ(sizes.size(), 1u);
        EXPECT_EQ(sizes[0].variable, IdString32("ies_atlas_size").id);
        EXPECT_EQ(sizes[0].width, 256u);
        EXPECT_EQ(sizes[0].height, 64u);

        const TextureAtlasSlot slot = TextureAtlasSlot::find(atlas_key, IdString64("lights/spot").id);
        EXPECT_EQ(slot.handle, texture->handle);
        ASSERT_NE(slot.user_data, nullptr) << "the profile has a row";
        EXPECT_EQ(slot.slot, 0u);
        IesProfileRef ref;
        std::memcpy(&ref, slot.user_data, sizeof ref);
        // Light ends at 60 degrees: a cone of 120 degrees, as wide as a narrow one gets.
        const IesCone cone = ies_profile_cone(&ref);
        EXPECT_TRUE(cone.narrow);
        EXPECT_FLOAT_EQ(cone.angle, 2.0943952f);
        // This game makes no world, so no render world update flushes the row: it waits in the queue.
        EXPECT_EQ(atlases.pending_copy_count(), 1u);

        // Applying the configuration again declares the atlas anew: one atlas of that name, not two.
        renderer.load_render_config(IdString64("render").id, 3);
        EXPECT_EQ(atlases.atlas_count(), 1u);
        EXPECT_EQ(renderer.global_resources().find(atlas_key), atlases.texture(atlas_key));

        renderer.unload_render_config();
        renderer.finish();
        EXPECT_EQ(atlases.atlas_count(), 0u);
        EXPECT_EQ(atlases.pending_copy_count(), 0u);
        EXPECT_EQ(TextureAtlasSlot::find(atlas_key, IdString64("lights/spot").id).handle,
                  TextureDescription::NO_HANDLE);
    }
    g_recording = nullptr;
}

} // namespace sample_light_profile_test
} // namespace ironfern::application_test
