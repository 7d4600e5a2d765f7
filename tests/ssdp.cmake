# beacond on the network: SSDP announcements, search answers and a real
# control point, in network namespaces made by each test.
add_program_test(ssdp_announcements test_ssdp.py LABELS ssdp TIMEOUT 300)
add_program_test(ssdp_search test_ssdp_search.py ARGS Search FloodFromOneHost NoAddressAtStart
                 LABELS ssdp TIMEOUT 300)
# These make interfaces come and go by the dozen and search from the player's
# own address: they need the player's network to be a namespace of the host.
add_program_test(ssdp_search_interfaces test_ssdp_search.py ARGS PointToPoint InterfaceChurn
                 HOST_DRIVEN LABELS ssdp TIMEOUT 300)
add_program_test(ssdp_discovery test_discovery.py LABELS ssdp TIMEOUT 300)
set_property(TEST ssdp_discovery APPEND PROPERTY ENVIRONMENT
             "MANUFACTURER_URL=${BEACOND_MANUFACTURER_URL}")
