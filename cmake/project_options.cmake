# Flags every target gets, tests included, so that inline code in headers is
# compiled the same way everywhere.
add_library(project_options INTERFACE)
target_compile_options(project_options INTERFACE
    -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -ffunction-sections -fdata-sections
    -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
    -Wnon-virtual-dtor -Woverloaded-virtual -Wimplicit-fallthrough
    -Wmissing-declarations -Wformat=2 -Wundef)
target_link_options(project_options INTERFACE -Wl,--gc-sections)

# The programs carry their own copy of libstdc++ and libgcc so that the box
# needs nothing but libc.
add_library(program_options INTERFACE)
target_link_options(program_options INTERFACE -static-libstdc++ -static-libgcc)

# Whole-program tests run target binaries through the emulator; host builds run
# them directly.
if(CMAKE_CROSSCOMPILING)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " BEACOND_EMULATOR)
    # What every emulated test process gets in its environment: the stand-in
    # for the socket option the emulator cannot translate (testing/).
    set(BEACOND_EMULATOR_ENV
        "QEMU_SET_ENV=LD_PRELOAD=${CMAKE_BINARY_DIR}/lib/libemulated_multicast_if.so")
else()
    set(BEACOND_EMULATOR "")
    set(BEACOND_EMULATOR_ENV "")
endif()
