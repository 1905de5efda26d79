# Flags for every target this project compiles.
#
# Results are defined to the last bit in single precision: no contraction of
# a*b+c into fused multiply-adds, no fast-math, no host-specific instruction
# set. These go on each target (not on the directory) so that a project
# embedding this one keeps its own flags and ours stay on our code.
set(OCEAN_FLOAT_FLAGS -ffp-contract=off -fno-fast-math)
set(OCEAN_WARNING_FLAGS -Wall -Wextra)
set(OCEAN_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
# The fuzz build: every target also carries libFuzzer's coverage
# instrumentation (the fuzz targets themselves link libFuzzer).
set(OCEAN_FUZZ_FLAGS -fsanitize=fuzzer-no-link)

function(ocean_target_flags target)
  set_target_properties(${target} PROPERTIES CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE ${OCEAN_FLOAT_FLAGS} ${OCEAN_WARNING_FLAGS}
    $<$<CONFIG:Release>:-O2>)
  if(OCEAN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(OCEAN_SANITIZE OR OCEAN_FUZZ)
    target_compile_options(${target} PRIVATE ${OCEAN_SANITIZE_FLAGS})
    # A static library passes the runtime on to whatever links it, the
    # installed package's consumers included.
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      target_link_options(${target} INTERFACE -fsanitize=address,undefined)
    else()
      target_link_options(${target} PRIVATE -fsanitize=address,undefined)
    endif()
  endif()
  if(OCEAN_FUZZ)
    target_compile_options(${target} PRIVATE ${OCEAN_FUZZ_FLAGS})
  endif()
endfunction()
