# The three ways another project uses svdkit, each built and run:
#   1. find_package(svdkit) after `cmake --install` into a fresh prefix;
#   2. pkg-config's flags from the same prefix;
#   3. add_subdirectory of the source tree.
# Also checks what is installed (one library, one exported target) and, for the subproject,
# that -ffp-contract=off reaches svdkit's own units whatever flags the enclosing project
# sets, and nothing of svdkit's leaks into the enclosing project's units.
# Variables: BUILD_DIR, PROJECT_DIR, SOURCE_DIR, WORK_DIR, CXX, CXX_FLAGS, TOOLCHAIN, EMULATOR.
cmake_minimum_required(VERSION 3.21)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

# What is installed: the headers, the static and the shared library and their package
# files; the export set names svdkit::svdkit and svdkit::svdkit_shared and nothing internal
# (the core, the engine, build flags).
file(GLOB_RECURSE libs RELATIVE "${prefix}" "${prefix}/*.a" "${prefix}/*.so")
if(NOT libs MATCHES "^lib[^;]*/libsvdkit\\.a;lib[^;]*/libsvdkit\\.so$")
  message(FATAL_ERROR "installed libraries: '${libs}', expected libsvdkit.a and libsvdkit.so")
endif()
file(GLOB_RECURSE target_files "${prefix}/*/svdkitTargets.cmake")
file(READ "${target_files}" exported)
string(REGEX MATCHALL "add_library\\(([^ ]+)" added "${exported}")
list(SORT added)
if(NOT added STREQUAL "add_library(svdkit::svdkit;add_library(svdkit::svdkit_shared")
  message(FATAL_ERROR "exported targets: ${added}")
endif()
foreach(internal svdkit_core svdkit_engine svdkit_fp svdkit_warnings)
  if(exported MATCHES "${internal}")
    message(FATAL_ERROR "the export set refers to the internal target ${internal}")
  endif()
endforeach()

set(extra)
if(TOOLCHAIN)
  list(APPEND extra "--toolchain" "${TOOLCHAIN}")
endif()

# 1. find_package
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/consumer" -B "${WORK_DIR}/cmake-consumer" -G Ninja
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    -DCMAKE_BUILD_TYPE=Release ${extra})
run(${CMAKE_COMMAND} --build "${WORK_DIR}/cmake-consumer")
run(${EMULATOR} "${WORK_DIR}/cmake-consumer/consumer")
message(STATUS "find_package consumer: ${last_output}")
if(EXISTS "${WORK_DIR}/cmake-consumer/consumer_shared")
  run(${EMULATOR} "${WORK_DIR}/cmake-consumer/consumer_shared")
  message(STATUS "find_package consumer of the shared library: ${last_output}")
endif()

# 2. pkg-config
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
file(GLOB_RECURSE pc_files "${prefix}/*/svdkit.pc")
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir "${pc_file}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
run(${PKG_CONFIG} --cflags --libs svdkit)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
run(${CXX} ${cxx_flags} "${SOURCE_DIR}/consumer/main.cpp" -o "${WORK_DIR}/pc-consumer" ${flags})
# -lsvdkit finds the shared library first: the loader is told where it is.
get_filename_component(libdir "${pc_dir}" DIRECTORY)
set(ENV{LD_LIBRARY_PATH} "${libdir}")
run(${EMULATOR} "${WORK_DIR}/pc-consumer")
unset(ENV{LD_LIBRARY_PATH})
message(STATUS "pkg-config consumer: ${last_output}")

# 3. add_subdirectory, in a project that asks for contraction into fused multiply-add and
# sets no build type.
set(sub "${WORK_DIR}/subdir-consumer")
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/consumer" -B "${sub}" -G Ninja
    "-DSVDKIT_SOURCE_DIR=${PROJECT_DIR}" "-DCMAKE_CXX_COMPILER=${CXX}"
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS} -ffp-contract=fast" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON ${extra})
run(${CMAKE_COMMAND} --build "${sub}")
run(${EMULATOR} "${sub}/consumer")
message(STATUS "add_subdirectory consumer: ${last_output}")

file(READ "${sub}/compile_commands.json" commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
set(library_units 0)
foreach(i RANGE ${last})
  string(JSON file GET "${commands}" ${i} file)
  string(JSON command GET "${commands}" ${i} command)
  # The last -ffp-contract option on the command line is the one that holds.
  string(REGEX MATCHALL "-ffp-contract=[a-z]+" options "${command}")
  list(POP_BACK options contract)
  if(file MATCHES "/(reference|engine|kernels|blocked|src)/[^/]+\\.cpp$" AND file MATCHES "^${PROJECT_DIR}/")
    math(EXPR library_units "${library_units} + 1")
    if(NOT contract STREQUAL "-ffp-contract=off")
      message(FATAL_ERROR "${file} is compiled with ${contract}:\n${command}")
    endif()
  elseif(NOT contract STREQUAL "-ffp-contract=fast")
    message(FATAL_ERROR "svdkit's options reached the enclosing project's ${file}:\n${command}")
  endif()
endforeach()
if(library_units LESS 10)
  message(FATAL_ERROR "only ${library_units} of svdkit's units in ${sub}/compile_commands.json")
endif()
message(STATUS "add_subdirectory: -ffp-contract=off on all ${library_units} units of svdkit")
