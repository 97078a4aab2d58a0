# Loaded by CMake while it sets up C++ (CMAKE_USER_MAKE_RULES_OVERRIDE_CXX), for top-level
# builds only: the default flags of a Release build, -O2 instead of CMake's -O3. A value
# given on the command line or in a preset still wins.
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-O2 -DNDEBUG")
