// The task tables' part of the mesh state schema.
#include "meshstate/store.h"

namespace bellwick::meshstate {

// The task tables ("mesh_tasks", "mesh_task_stubs") and their migrations are
// created here once the task store's methods exist; until then the state
// schema is complete without them.
rt::Error Store::initTaskSchema() { return {}; }

}  // namespace bellwick::meshstate
