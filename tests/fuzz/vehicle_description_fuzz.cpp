// Vehicle descriptions as physics reads them: the input is one "unit" resource stream; every vehicle description
// the reader takes is given its typed reading. Whatever the words, the reading stays inside the description's
// arrays, and a description it accepts has every count within the limits the simulation relies on, a positive
// maximum engine speed and positive forward gear ratios.
#include "checked_allocator.h"
#include "fuzz_target.h"
#include "physics/vehicle_description.h"
#include "physics/vehicle_description_view.h"
#include "render/unit_resource.h"
#include "resource/memory_input_stream.h"

IRONFERN_FUZZ_TARGET(vehicle_description)
{
    using namespace ironfern;
    fuzz::CheckedAllocator allocator("vehicle_description");
    {
        SharedRef<InputStream> stream =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data, size), allocator);
        StreamReader reader(allocator, stream);
        UnitResource *unit = allocator.make_new<UnitResource>(allocator);
        const char *error = nullptr;
        if (unit->read(reader, error)) {
            for (const VehicleDescription *description : unit->vehicles) {
                VehicleDescriptionView *view = allocator.make_new<VehicleDescriptionView>();
                if (read_vehicle_description(*description, unit->name, *view)) {
                    using View = VehicleDescriptionView;
                    FUZZ_CHECK("vehicle_description", view->wheel_count >= 1 && view->wheel_count <= View::MAX_WHEELS);
                    FUZZ_CHECK("vehicle_description", view->gear_ratio_count >= View::MIN_GEAR_RATIOS &&
                                                          view->gear_ratio_count <= View::MAX_GEAR_RATIOS);
                    FUZZ_CHECK("vehicle_description", view->steer_pair_count <= View::MAX_STEER_PAIRS);
                    // The drive line divides by these.
                    FUZZ_CHECK("vehicle_description", view->max_rotation_speed > 0.0f);
                    for (u32 g = 2; g < view->gear_ratio_count; ++g)
                        FUZZ_CHECK("vehicle_description", view->gear_ratios[g] > 0.0f);
                    for (u32 i = 0; i < view->chassis_binding_count; ++i) {
                        volatile u32 mode = view->chassis_bindings[2 * i + 1];
                        (void)mode;
                    }
                    for (u32 w = 0; w < view->wheel_count; ++w) {
                        FUZZ_CHECK("vehicle_description",
                                   view->wheels[w].friction_vs_slip_count <= View::MAX_FRICTION_VS_SLIP);
                        for (u32 i = 0; i < view->wheels[w].binding_count; ++i) {
                            volatile u32 mode = view->wheels[w].bindings[2 * i + 1];
                            (void)mode;
                        }
                    }
                }
                allocator.make_delete(view);
            }
        } else {
            FUZZ_CHECK("vehicle_description", error != nullptr);
        }
        allocator.make_delete(unit);
    }
}
