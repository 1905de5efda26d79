// The simulation functions of ocean_retrieval._core.
#pragma once

#include <pybind11/pybind11.h>

void add_simulation(pybind11::module_& m);
