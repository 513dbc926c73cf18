#include "entity/data_component.h"

#include "foundation/allocator.h"

namespace ironfern {

DataComponent *create_data_component(Allocator &allocator) { return allocator.make_new<DataComponent>(); }

void destroy_data_component(Allocator &allocator, DataComponent *component) { allocator.make_delete(component); }

} // namespace ironfern
