# Cross build for arm64 (aarch64) on a Debian machine of another
# architecture, with Debian's cross compiler and the arm64 multiarch
# libraries:
#
#   dpkg --add-architecture arm64 && apt-get update
#   apt-get install g++-aarch64-linux-gnu qemu-user-static libboost-dev:arm64 \
#       libboost-context-dev:arm64 libssl-dev:arm64 libqrencode-dev:arm64 libgtest-dev:arm64
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Programs that the build or the tests run (test discovery, ctest) go
# through qemu-user, so the test suite runs on the build machine too.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)

# The arm64 libraries and their CMake packages live in the multiarch
# directories (/usr/lib/aarch64-linux-gnu); headers are shared.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config (which FindOpenSSL asks first) reads the arm64 .pc files, not
# the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

find_program(BRIMLET_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(BRIMLET_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRIMLET_QEMU_AARCH64})
endif()

