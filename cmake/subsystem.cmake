# add_subsystem(<name> SOURCES ... [DEPS ...] [TESTS ...] [MACHINE_TESTS filter]
#               [TEST_PREFIX prefix] [USER_MODE_TESTS])
# One static library per subsystem folder; its tests link only that library
# and what it depends on, so a test cannot lean on a layer above it. The tests
# are registered as <TEST_PREFIX or name>.<suite>.<test>; where they run is
# add_unit_tests' choice (below).
# MACHINE_TESTS names (as a GoogleTest filter) the tests that need the target's
# own kernel, such as those that watch multicast leave an interface.
# USER_MODE_TESTS: the tests use no socket, so the musl build can run them
# under user-mode emulation too.
function(add_subsystem name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "USER_MODE_TESTS" "MACHINE_TESTS;TEST_PREFIX"
                          "SOURCES;DEPS;TESTS")
    if(NOT arg_TEST_PREFIX)
        set(arg_TEST_PREFIX ${name})
    endif()
    add_library(${name} STATIC ${arg_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${arg_DEPS} project_options)
    if(BUILD_TESTING AND arg_TESTS)
        add_executable(${name}_test ${arg_TESTS})
        target_link_libraries(${name}_test PRIVATE ${name} test_support GTest::gtest_main)
        add_unit_tests(${name} ${arg_TEST_PREFIX} "${arg_MACHINE_TESTS}" ${arg_USER_MODE_TESTS})
    endif()
endfunction()

# Unit tests left out of a run by their GoogleTest suite's name, never by
# their own, so that a test named by the convention is left out wherever it
# must be and one that is not runs everywhere:
# - <Suite>DeathTest (GoogleTest's own name for EXPECT_EXIT and EXPECT_DEATH):
#   the test ends a forked child. Before forking, GoogleTest reads /proc
#   through the C++ library's file streams, whose character tables were built
#   for glibc's locale records and crash on musl's: no musl run has them.
# - <Suite>HostToolTest: the test runs a program of the host (xmllint) that
#   the emulated player has not: no run in the machine has them.
# Both run in every glibc build, host and target. scripts/check_layout.py
# refuses a death test outside a *DeathTest suite.
set(BEACOND_DEATH_TESTS "*DeathTest.*")
set(BEACOND_HOST_TOOL_TESTS "*HostToolTest.*")

# add_unit_tests(<name> <prefix> <machine tests> <user mode>)
# Where the unit tests of subsystem <name> (its <name>_test) run:
# - host builds: all of them, on the host, one CTest test each.
# - the glibc target build: under user-mode emulation, one CTest test each,
#   except the machine tests: user-mode emulation cannot run them (qemu-user
#   does not translate IP_MULTICAST_IF), so they run in the emulated player,
#   all in one CTest test, <name>.in_emulated_player (less *HostToolTest).
# - the musl target build: in the emulated player, the tests of every
#   subsystem in one boot (unit_tests.in_emulated_player, tests/CMakeLists.txt,
#   less *DeathTest and *HostToolTest), because qemu-user does not translate
#   the 64-bit time socket options that musl uses on 32-bit targets; but a
#   subsystem whose tests use no socket (user mode) under user-mode emulation,
#   one CTest test each (less *DeathTest).
function(add_unit_tests name prefix machine_tests user_mode)
    set(left_out)
    if(BEACOND_LIBC STREQUAL "musl")
        if(NOT user_mode)
            set_property(GLOBAL APPEND PROPERTY BEACOND_MACHINE_UNIT_TESTS ${name}_test)
            return()
        endif()
        list(APPEND left_out "${BEACOND_DEATH_TESTS}")
    endif()
    if(machine_tests AND BEACOND_EMULATED_PLAYER)
        list(APPEND left_out "${machine_tests}")
        add_test(NAME ${name}.in_emulated_player
                 COMMAND ${PYTHON3} ${BEACOND_EMULATED_PLAYER} --timeout 300
                         --binary $<TARGET_FILE:${name}_test>
                         -- $<TARGET_FILE:${name}_test> --gtest_color=no
                            --gtest_filter=${machine_tests}-${BEACOND_HOST_TOOL_TESTS})
        set_tests_properties(${name}.in_emulated_player PROPERTIES
                             TIMEOUT 400 LABELS emulated SKIP_RETURN_CODE 77
                             ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
    endif()
    set(filter)
    if(left_out)
        list(JOIN left_out ":" left_out)
        set(filter TEST_FILTER "-${left_out}")
    endif()
    gtest_discover_tests(${name}_test TEST_PREFIX ${prefix}. ${filter}
                         DISCOVERY_MODE PRE_TEST
                         DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# add_program(<name> SOURCES ... DEPS ... [MAX_BYTES n] [STATIC_MAX_BYTES n])
# A shipped program. The cross build refuses a program that would pull the
# C++ library's exception machinery into the box or that holds an instruction
# a MIPS32 release 1 core without an FPU lacks, and prints its stripped size;
# MAX_BYTES limits it, STATIC_MAX_BYTES in the static build (which carries its
# C library). The static build also refuses any dynamic dependency.
function(add_program name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "MAX_BYTES;STATIC_MAX_BYTES" "SOURCES;DEPS")
    set(static OFF)
    if(BEACOND_LIBC STREQUAL "musl")
        set(static ON)
        set(arg_MAX_BYTES ${arg_STATIC_MAX_BYTES})
    endif()
    add_executable(${name} ${arg_SOURCES})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    target_link_libraries(${name} PRIVATE ${arg_DEPS} project_options program_options)
    if(BEACOND_START_FILES)
        # The toolchain file's choice of start files for the box (see there);
        # tests keep the compiler's.
        target_link_options(${name} PRIVATE -nostartfiles ${BEACOND_START_FILES})
    endif()
    if(BEACOND_LIBC STREQUAL "musl")
        # The printf family and the heap from runtime/ (see there).
        target_link_libraries(${name} PRIVATE libc_overrides)
    endif()
    install(TARGETS ${name} RUNTIME DESTINATION sbin)
    set(drop_headers "")
    if(CMAKE_CROSSCOMPILING)
        # What the box stores: stripped, and without the section headers that
        # nothing on it reads (the unstripped build keeps them for the tools).
        set(drop_headers ${PROJECT_SOURCE_DIR}/cmake/drop_section_headers.py)
        install(CODE "if(CMAKE_INSTALL_DO_STRIP)
                          execute_process(COMMAND ${PYTHON3} ${drop_headers}
                                          \"\${CMAKE_INSTALL_PREFIX}/sbin/${name}\"
                                          COMMAND_ERROR_IS_FATAL ANY)
                      endif()")
    endif()
    if(CMAKE_CROSSCOMPILING)
        # One instruction set for every box: release 1, no FPU (see there).
        add_custom_command(TARGET ${name} POST_BUILD
            COMMAND ${PYTHON3} ${PROJECT_SOURCE_DIR}/cmake/isa_guard.py ${CMAKE_OBJDUMP}
                    $<TARGET_FILE:${name}>
            VERBATIM)
    endif()
    if(CMAKE_CROSSCOMPILING OR BEACOND_SIZE_GUARD)
        # The limits are for the box; a host build only reports its size.
        if(NOT arg_MAX_BYTES OR NOT CMAKE_CROSSCOMPILING)
            set(arg_MAX_BYTES 0)
        endif()
        add_custom_command(TARGET ${name} POST_BUILD
            COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${name}> -DNM=${CMAKE_NM}
                    -DSTRIP=${CMAKE_STRIP} -DREADELF=${CMAKE_READELF}
                    -DMAX_BYTES=${arg_MAX_BYTES} -DSTATIC=${static}
                    -DDROP_HEADERS=${drop_headers} -DPYTHON3=${PYTHON3}
                    -P ${PROJECT_SOURCE_DIR}/cmake/size_guard.cmake
            VERBATIM)
    endif()
endfunction()
