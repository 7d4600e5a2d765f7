# beacond when memory runs short: a test build whose allocations can be made
# to fail one at a time.
add_executable(beacond_failing_allocation ${PROJECT_SOURCE_DIR}/beacond/entry/main.cpp
               ${PROJECT_SOURCE_DIR}/beacond/entry/new_delete.cpp)
target_link_libraries(beacond_failing_allocation PRIVATE beacond_entry failing_allocation
                      project_options program_options)
set_target_properties(beacond_failing_allocation PROPERTIES
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_program_test(beacond_allocation_failures test_allocation.py HOST_DRIVEN
                 ARGS $<TARGET_FILE:beacond_failing_allocation> LABELS beacond TIMEOUT 600)
