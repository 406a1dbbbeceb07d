# Cross build for 64-bit Windows with Debian's MinGW-w64; tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model, which GoogleTest needs; the library itself uses
# no threads and links no thread runtime.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries, headers and packages for Windows come from MinGW's tree and
# from the prefixes that the consumer names, never from the host's. In the
# ONLY modes CMake searches under the find roots alone, re-rooting each
# search prefix under every root, and takes a prefix that is a root as it
# is; so each CMAKE_PREFIX_PATH entry (of the variable or the environment)
# is made a root too, and a prefix is found whether it is named there or
# in CMAKE_FIND_ROOT_PATH. The host's
# system prefixes are never made roots: named there, they stay re-rooted
# and out of sight. A Linux package in a named prefix is passed over by its
# version file, which accepts only a consumer that builds for its platform.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
# Prefixes are named with -DCMAKE_PREFIX_PATH or in the environment.
set(named_prefixes ${CMAKE_PREFIX_PATH})
if(DEFINED ENV{CMAKE_PREFIX_PATH})
    cmake_path(CONVERT "$ENV{CMAKE_PREFIX_PATH}" TO_CMAKE_PATH_LIST environment_prefixes)
    list(APPEND named_prefixes ${environment_prefixes})
endif()
foreach(prefix IN LISTS named_prefixes)
    cmake_path(ABSOLUTE_PATH prefix NORMALIZE OUTPUT_VARIABLE root)
    if(NOT root MATCHES "^/(usr(/local)?/?)?$")
        list(APPEND CMAKE_FIND_ROOT_PATH "${root}")
    endif()
endforeach()
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
