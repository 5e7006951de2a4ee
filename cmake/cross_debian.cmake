# Shared part of the cross tool-chain files: HALLORN_TRIPLET names Debian's
# tool chain and the multiarch folder of the target's libraries.
set(CMAKE_C_COMPILER ${HALLORN_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${HALLORN_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${HALLORN_TRIPLET})

# Headers and libraries come from the target's multiarch folders only;
# programs (ninja, python, npm) from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH / /usr/${HALLORN_TRIPLET})

# pkg-config answers for the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${HALLORN_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs (and gtest's discovery of their cases) run under Debian's
# user-mode emulator; the target's loader and libraries are in their
# multiarch places, so the emulator needs no prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR ${HALLORN_QEMU})

# GCC's notes that an ARM calling convention changed in GCC 7.1 concern
# mixing objects from before it, which these builds never do.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
