// The chunk codec of ocean_retrieval._core: what the product writers store.
#pragma once

#include <pybind11/pybind11.h>

void add_chunk_codec(pybind11::module_& m);
