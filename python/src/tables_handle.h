// The tables as the package's Tables holds them.
#pragma once

#include <memory>

#include "ocean_retrieval/ocean_retrieval.h"

struct TablesHandle {
  std::shared_ptr<const ocean::Tables> tables;
};
