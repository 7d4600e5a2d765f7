# Static build for the player: little-endian MIPS32 release 1 (a release 2
# core runs it too), o32 hard-float ABI without FPU instructions, musl, Linux.
# The programs carry their C library, so they run whatever C library (if any)
# the box has.
#
# The C library is musl built for release 1 from Debian's source package of
# the version that musl-dev:mipsel installs (scripts/musl_r1.sh, which the
# bootstrap runs; Debian's own libc.a is built for release 2). It comes with a
# compiler driver that wraps the cross gcc with a specs file, as Debian's
# does. C++ goes through the same driver with the cross g++ behind it
# (REALGCC); the specs file drops every standard include folder, so the cross
# C++ library's headers are named again here.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(BEACOND_LIBC musl)

get_filename_component(musl ${CMAKE_CURRENT_LIST_DIR}/../build/musl-r1/usr ABSOLUTE)
if(NOT EXISTS ${musl}/bin/mipsel-linux-musl-gcc)
    message(FATAL_ERROR "no release 1 musl in ${musl}: run scripts/bootstrap.sh "
                        "(or scripts/musl_r1.sh) first")
endif()
set(CMAKE_C_COMPILER ${musl}/bin/mipsel-linux-musl-gcc)
set(CMAKE_CXX_COMPILER ${musl}/bin/mipsel-linux-musl-gcc)
set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env REALGCC=mipsel-linux-gnu-g++)
set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env REALGCC=mipsel-linux-gnu-gcc)
set(CMAKE_C_LINKER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})

set(cxx_headers /usr/mipsel-linux-gnu/include/c++/12)
# compat.h, included first everywhere, makes those headers (configured for
# glibc) and the code written against glibc compile against musl.
set(CMAKE_CXX_FLAGS_INIT
    "-isystem ${cxx_headers} -isystem ${cxx_headers}/mipsel-linux-gnu -include ${CMAKE_CURRENT_LIST_DIR}/musl/compat.h -march=mips32 -fno-pie -mno-shared -mplt -fno-asynchronous-unwind-tables")
set(CMAKE_C_FLAGS_INIT "-march=mips32 -fno-pie -mno-shared -mplt -fno-asynchronous-unwind-tables")
# As in the glibc build (see there).
string(APPEND CMAKE_CXX_FLAGS_INIT " -fno-tree-tail-merge")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -no-pie -Wl,--build-id=none -Wl,-z,norelro")

# crt1.o is the programs' only start file, as in the glibc build (see there);
# musl's own empty _init stands in for the one crti.o would bring.
set(BEACOND_START_FILES ${musl}/lib/crt1.o)

set(CMAKE_FIND_ROOT_PATH ${musl})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Binutils of the cross toolchain (the driver's name would not lead CMake to them).
set(CMAKE_AR mipsel-linux-gnu-ar CACHE FILEPATH "")
set(CMAKE_RANLIB mipsel-linux-gnu-ranlib CACHE FILEPATH "")
set(CMAKE_NM mipsel-linux-gnu-nm CACHE FILEPATH "")
set(CMAKE_STRIP mipsel-linux-gnu-strip CACHE FILEPATH "")
set(CMAKE_READELF mipsel-linux-gnu-readelf CACHE FILEPATH "")
set(CMAKE_OBJCOPY mipsel-linux-gnu-objcopy CACHE FILEPATH "")
set(CMAKE_OBJDUMP mipsel-linux-gnu-objdump CACHE FILEPATH "")

# Static programs need no C library on the host either. The shipped programs
# run on a 4Kc, a release 1 core without an FPU, as on the oldest boxes; the
# unit tests link much more of the cross C++ library, which Debian builds for
# release 2, and run on the emulator's default release 2 core.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel)
set(BEACOND_PROGRAM_EMULATOR qemu-mipsel -cpu 4Kc)
