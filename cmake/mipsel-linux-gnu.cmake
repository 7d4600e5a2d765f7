# Cross build for boxes with glibc 2.34 or newer: little-endian MIPS32
# release 1 (a release 2 core runs it too), o32 hard-float ABI without FPU
# instructions, Linux. Debian's own glibc for mipsel is built for release 2.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

# Position-dependent code: o32 PIC reaches every function and global through
# the GOT, which costs about a quarter of the program's size, and an
# executable on the box gains nothing from being position independent.
set(CMAKE_CXX_FLAGS_INIT "-march=mips32 -fno-pie -mno-shared -mplt -fno-asynchronous-unwind-tables")
# Merging equal block tails costs this code more branches and register copies
# than it saves: 64 bytes of beacond.
string(APPEND CMAKE_CXX_FLAGS_INIT " -fno-tree-tail-merge")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-no-pie -Wl,--build-id=none -Wl,-z,norelro")

# The shipped programs link the C library's crt1.o as their only start file.
# The compiler's crtbegin.o and crtend.o register transactional-memory clones
# and exception frames, which a program without exceptions never has, and
# crti.o and crtn.o frame an _init and _fini that hold nothing but a profiling
# hook; with their dynamic symbols they cost about 540 bytes. The C library
# runs .init_array and .fini_array itself and takes a missing DT_INIT as none
# (since glibc 2.34 crt1.o passes no init function). A static object with a
# destructor would need crtbegin.o's __dso_handle: the link fails then, not
# the box.
execute_process(COMMAND mipsel-linux-gnu-gcc -print-file-name=crt1.o
                OUTPUT_VARIABLE crt1 OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(BEACOND_START_FILES ${crt1} REALPATH)

set(CMAKE_FIND_ROOT_PATH /usr/mipsel-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test binaries run on the host through user-mode emulation.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L /usr/mipsel-linux-gnu)
