# Flags every target gets, tests included, so that inline code in headers is
# compiled the same way everywhere.
add_library(project_options INTERFACE)
target_compile_options(project_options INTERFACE
    -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -ffunction-sections -fdata-sections
    -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
    -Wnon-virtual-dtor -Woverloaded-virtual -Wimplicit-fallthrough
    -Wmissing-declarations -Wformat=2 -Wundef)
# The sections options again at link time: with link-time optimisation the
# code is generated there, and without them every function the optimiser must
# keep visible (operator new and delete, which nothing calls) would share one
# section that the linker cannot drop.
target_link_options(project_options INTERFACE -ffunction-sections -fdata-sections -Wl,--gc-sections)

# The programs carry their own copy of libstdc++ and libgcc so that the box
# needs nothing but libc.
add_library(program_options INTERFACE)
target_link_options(program_options INTERFACE -static-libstdc++ -static-libgcc)

# Unit tests of the target build run through user-mode emulation; host builds
# run them directly. The target build's daemon is tested in the emulated
# player (a whole MIPS machine), whose kernel also sends the multicast that
# user-mode emulation cannot.
if(CMAKE_CROSSCOMPILING)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " BEACOND_EMULATOR)
    # The shipped programs' own emulator, when the toolchain names one.
    if(NOT BEACOND_PROGRAM_EMULATOR)
        set(BEACOND_PROGRAM_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR})
    endif()
    list(JOIN BEACOND_PROGRAM_EMULATOR " " BEACOND_PROGRAM_EMULATOR)
    set(BEACOND_EMULATED_PLAYER ${PROJECT_SOURCE_DIR}/scripts/emulated_player.py)
    find_program(PYTHON3 python3 REQUIRED)
else()
    set(BEACOND_EMULATOR "")
    set(BEACOND_PROGRAM_EMULATOR "")
    set(BEACOND_EMULATED_PLAYER "")
endif()
