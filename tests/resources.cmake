# beacond when resources run short: descriptors taken by silent clients.
add_program_test(beacond_descriptor_exhaustion test_resources.py HOST_DRIVEN LABELS beacond
                 TIMEOUT 300)
