# Run after linking a program: fails when the C++ library's exception machinery
# was linked in, when the program needs a shared library other than libc (with
# STATIC on: when it is not fully static, with no interpreter and no dynamic
# section at all), or when the stripped program is larger than MAX_BYTES (0: no
# limit). With DROP_HEADERS (the script that drops the section headers, for the
# box) and PYTHON3 the stripped copy is the file that ships. Prints its size.
execute_process(COMMAND ${NM} ${PROGRAM} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "size guard: ${NM} failed on ${PROGRAM}")
endif()
if(symbols MATCHES "__cxa_throw|_Unwind_RaiseException")
    message(FATAL_ERROR "size guard: ${PROGRAM} links the C++ exception machinery "
                        "(__cxa_throw or _Unwind_RaiseException)")
endif()

execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dynamic)
if(STATIC)
    execute_process(COMMAND ${READELF} -lW ${PROGRAM} OUTPUT_VARIABLE segments)
    if(segments MATCHES "INTERP|DYNAMIC" OR dynamic MATCHES "Dynamic section")
        message(FATAL_ERROR "size guard: ${PROGRAM} is not fully static "
                            "(it has an interpreter or a dynamic section)")
    endif()
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${dynamic}")
foreach(lib IN LISTS needed)
    if(NOT lib MATCHES "\\[libc\\.so\\.[0-9]+\\]")
        message(FATAL_ERROR "size guard: ${PROGRAM} needs ${lib}; only libc is allowed")
    endif()
endforeach()

set(stripped ${PROGRAM}.stripped)
execute_process(COMMAND ${STRIP} -o ${stripped} ${PROGRAM} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "size guard: ${STRIP} failed on ${PROGRAM}")
endif()
file(SIZE ${stripped} bytes)
get_filename_component(name ${PROGRAM} NAME)
if(DROP_HEADERS)
    set(with_headers ${bytes})
    execute_process(COMMAND ${PYTHON3} ${DROP_HEADERS} ${stripped} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "size guard: dropping the section headers of ${stripped} failed")
    endif()
    file(SIZE ${stripped} bytes)
    message(STATUS "size: ${name} stripped ${bytes} bytes (${with_headers} with section headers)")
else()
    message(STATUS "size: ${name} stripped ${bytes} bytes")
endif()
if(MAX_BYTES GREATER 0 AND bytes GREATER_EQUAL MAX_BYTES)
    message(FATAL_ERROR "size guard: stripped ${name} is ${bytes} bytes, limit below ${MAX_BYTES}")
endif()
