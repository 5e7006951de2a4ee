# Cross build for 64-bit ARM with Debian's tool chain
# (crossbuild-essential-arm64) and the arm64 packages of the libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(HALLORN_TRIPLET aarch64-linux-gnu)
set(HALLORN_QEMU /usr/bin/qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross_debian.cmake)
