# Whole-program tests of mkexports and addtorrent. Each script re-executes
# itself in a private mount namespace (and network namespace) with tmpfs over
# /tmp, /etc, /mnt and /opt; it exits with 77 when it cannot, outside CI.

# Preloaded into mkexports to make the netmask request fail.
add_library(tools_netmask_fault MODULE tools_netmask_fault.cpp)
target_link_libraries(tools_netmask_fault PRIVATE project_options ${CMAKE_DL_LIBS})
# A preloaded library must be position independent even where the programs are not.
set_target_properties(tools_netmask_fault PROPERTIES POSITION_INDEPENDENT_CODE ON
                      INTERPROCEDURAL_OPTIMIZATION OFF)
if(CMAKE_CROSSCOMPILING)
    target_compile_options(tools_netmask_fault PRIVATE -mshared)
endif()

add_program_test(mkexports_program test_mkexports.py
                 ARGS --netmask-fault $<TARGET_FILE:tools_netmask_fault> LABELS tools)
add_program_test(mkexports_symbols test_mkexports.py
                 ARGS --symbols ${CMAKE_NM} ${CMAKE_STRIP} LABELS tools)
add_program_test(addtorrent_program test_addtorrent.py LABELS tools)
set_tests_properties(mkexports_program mkexports_symbols addtorrent_program
                     PROPERTIES SKIP_RETURN_CODE 77)

# Building a tool also builds what its tests run, so that building the two
# programs is enough before running their tests.
add_dependencies(mkexports mkexports_writer_test tools_netmask_fault)
add_dependencies(addtorrent addtorrent_tool_test)
