# Cross build for the device's processor (ARMv7, hard float) with Debian's
# tool chain (crossbuild-essential-armhf) and the armhf packages of the
# libraries installed beside the build machine's (multiarch).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(HALLORN_TRIPLET arm-linux-gnueabihf)
set(HALLORN_QEMU /usr/bin/qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross_debian.cmake)
