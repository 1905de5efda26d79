#include "ocean_retrieval/ocean_retrieval.h"
