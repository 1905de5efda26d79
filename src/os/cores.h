// The cores this process may run on.
#pragma once

namespace ocean {

// Number of cores in this process's affinity mask (at least 1).
int available_cores();

}  // namespace ocean
