# Cross build for the player: little-endian MIPS32r2, o32 hard-float, Linux
# with glibc 2.34 or newer.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

# Position-dependent code: o32 PIC reaches every function and global through
# the GOT, which costs about a quarter of the program's size, and an
# executable on the box gains nothing from being position independent.
set(CMAKE_CXX_FLAGS_INIT "-march=mips32r2 -fno-pie -mno-shared -mplt -fno-asynchronous-unwind-tables")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-no-pie -Wl,--build-id=none -Wl,-z,norelro")

set(CMAKE_FIND_ROOT_PATH /usr/mipsel-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test binaries run on the host through user-mode emulation.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L /usr/mipsel-linux-gnu)
