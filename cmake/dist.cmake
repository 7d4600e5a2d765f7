# Writes the install tarball for integrators: OUT (a .tar.gz) holding, under
# NAME/, sbin/ with PROGRAMS (the stripped files that ship, as the tests ran
# them), share/man/man8/ with MANPAGES and README from README_IN (configured
# with BEACOND_VERSION and BEACOND_OLDEST_KERNEL). Owners, modes and times
# are fixed, so the same files give the same tarball.
set(stage ${OUT}.stage/${NAME})
file(REMOVE_RECURSE ${OUT}.stage)
file(MAKE_DIRECTORY ${stage}/sbin ${stage}/share/man/man8)
foreach(program IN LISTS PROGRAMS)
    get_filename_component(name ${program} NAME_WE)
    file(COPY_FILE ${program} ${stage}/sbin/${name})
    file(CHMOD ${stage}/sbin/${name} FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
foreach(page IN LISTS MANPAGES)
    get_filename_component(name ${page} NAME)
    file(COPY_FILE ${page} ${stage}/share/man/man8/${name})
endforeach()
configure_file(${README_IN} ${stage}/README @ONLY)
execute_process(COMMAND tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0
                        --mode=go-w -cf ${OUT}.tar ${NAME}
                WORKING_DIRECTORY ${OUT}.stage COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND gzip -n -9 -f ${OUT}.tar COMMAND_ERROR_IS_FATAL ANY)
file(RENAME ${OUT}.tar.gz ${OUT})
file(REMOVE_RECURSE ${OUT}.stage)
message(STATUS "dist: ${OUT}")
