// The cores this process may run on (the shared OS helper).
#pragma once

#include "os/cores.h"
