// retrieve_many on threads that the caller keeps from call to call.
#pragma once

#include <span>

#include "ocean_retrieval/ocean_retrieval.h"
#include "os/parallel.h"

namespace ocean {

// retrieve_many with the threads of loop (options.threads is not looked at).
void retrieve_many(const Tables& tables, std::span<const Observation> observations, std::span<Result> results,
                   const ManyOptions& options, ParallelLoop& loop);

}  // namespace ocean
