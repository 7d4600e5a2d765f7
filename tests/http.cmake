# beacond's HTTP server against the running daemon, in network namespaces.
# One test per group, so that the groups can run side by side.
set(http_groups Dispatch PortOption NoAddress Search)
foreach(group IN LISTS http_groups)
    string(TOLOWER ${group} lower)
    add_program_test(http_${lower} test_http.py ARGS ${group} LABELS http TIMEOUT 300)
    # The description names the manufacturer's site that this build was configured with.
    set_property(TEST http_${lower} APPEND PROPERTY ENVIRONMENT
                 "MANUFACTURER_URL=${BEACOND_MANUFACTURER_URL}")
endforeach()
