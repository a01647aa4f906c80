# SPDX-License-Identifier: MIT
# Makes the Debian packages of a build with cpack and checks what each holds and depends on.
file(REMOVE_RECURSE ${WORK_DIR})
function(run)
    execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${BUILD_DIR}
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()

run(cpack -G DEB -B ${WORK_DIR} --config ${BUILD_DIR}/CPackConfig.cmake)

if(PACKAGE MATCHES "[0-9]$")
    set(runtime lib${PACKAGE}-0)
else()
    set(runtime lib${PACKAGE}0)
endif()
# package name | a file it must hold | a dependency it must name | a file it must not hold
set(checks
    "${runtime}|/lib${PACKAGE}.so.0|libc6|/include/"
    "lib${PACKAGE}-dev|/${PACKAGE}Config.cmake|${runtime} (= ${VERSION})|/bin/zanhost"
    "${PACKAGE}-host|/bin/zanhost|${runtime} (= ${VERSION})|/include/")
foreach(check ${checks})
    string(REPLACE "|" ";" fields "${check}")
    list(GET fields 0 name)
    list(GET fields 1 holds)
    list(GET fields 2 depends)
    list(GET fields 3 lacks)
    file(GLOB deb ${WORK_DIR}/${name}_*.deb)
    if(NOT deb)
        message(FATAL_ERROR "no package ${name} was made")
    endif()
    run(dpkg-deb --contents ${deb})
    string(FIND "${run_output}" "${holds}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${name} does not hold ${holds}:\n${run_output}")
    endif()
    string(FIND "${run_output}" "${lacks}" at)
    if(NOT at EQUAL -1)
        message(FATAL_ERROR "${name} holds ${lacks}, which belongs to another package:\n${run_output}")
    endif()
    run(dpkg-deb --field ${deb} Depends)
    string(FIND "${run_output}" "${depends}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${name} does not depend on ${depends}: ${run_output}")
    endif()
endforeach()
