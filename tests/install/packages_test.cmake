# SPDX-License-Identifier: MIT
# Makes the Debian packages of a build with cpack and checks them as Debian would: what each
# holds and depends on, lintian, the unit as systemd reads it, the Qt 5 and Qt 6 packages
# unpacked together into one scratch root, and a plug-in built against the unpacked
# development package, whose dependencies dpkg-shlibdeps finds through the shlibs file.
cmake_policy(SET CMP0057 NEW)
file(REMOVE_RECURSE ${WORK_DIR})
function(run)
    execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${BUILD_DIR}
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
    set(run_errors "${err}" PARENT_SCOPE)
endfunction()
function(expect text what)
    string(FIND "${text}" "${what}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${ARGN}: no ${what} in:\n${text}")
    endif()
endfunction()
function(refuse text what)
    string(FIND "${text}" "${what}" at)
    if(NOT at EQUAL -1)
        message(FATAL_ERROR "${ARGN}: ${what} in:\n${text}")
    endif()
endfunction()
# The package file of `name` among `folder`'s packages.
function(deb_of folder name)
    file(GLOB deb ${folder}/${name}_*.deb)
    if(NOT deb)
        message(FATAL_ERROR "no package ${name} was made")
    endif()
    set(deb ${deb} PARENT_SCOPE)
endfunction()

run(cpack -G DEB -B ${WORK_DIR}/debs --config ${BUILD_DIR}/CPackConfig.cmake)
set(libdir /usr/lib/${MULTIARCH})
if(PACKAGE MATCHES "[0-9]$")
    set(runtime lib${PACKAGE}-0)
else()
    set(runtime lib${PACKAGE}0)
endif()

# package name | files it must hold (comma-separated) | a dependency it must name | what it
# must not hold | a dependency it must not name
set(checks
    "${runtime}|${libdir}/lib${PACKAGE}.so.0,${libdir}/${PACKAGE}/plugins/|libc6|/include/,.dll|libnats"
    "lib${PACKAGE}-dev|${libdir}/cmake/${PACKAGE}/${PACKAGE}Config.cmake,${libdir}/lib${PACKAGE}.so|${runtime} (= ${VERSION})|/bin/|libnats"
    "${PACKAGE}-host|/usr/bin/${HOST},/usr/lib/systemd/system/${HOST}.service,/usr/lib/sysusers.d/${HOST}.conf,/etc/${HOST}/${HOST}.json,/usr/share/man/man1/${HOST}.1.gz|${runtime} (= ${VERSION})|/include/|libnats")
if(BRIDGE)
    list(APPEND checks "${PACKAGE}-bridge|${libdir}/${PACKAGE}/plugins/zannats.dll|libnats|/bin/|@")
endif()
set(names "")
foreach(check ${checks})
    string(REPLACE "|" ";" fields "${check}")
    list(GET fields 0 name)
    list(GET fields 1 holds)
    list(GET fields 2 depends)
    list(GET fields 3 lacks)
    list(GET fields 4 independent)
    list(APPEND names ${name})
    deb_of(${WORK_DIR}/debs ${name})
    run(dpkg-deb --contents ${deb})
    set(contents "${run_output}")
    string(REPLACE "," ";" holds "${holds},/usr/share/doc/${name}/copyright,/usr/share/doc/${name}/changelog.gz")
    foreach(file ${holds})
        expect("${contents}" " .${file}" "${name}")
    endforeach()
    string(REPLACE "," ";" lacks "${lacks}")
    foreach(file ${lacks})
        refuse("${contents}" "${file}" "${name} holds what belongs to another package")
    endforeach()
    run(dpkg-deb --field ${deb} Depends)
    expect("${run_output}" "${depends}" "${name}'s Depends")
    refuse("${run_output}" "${independent}" "${name}'s Depends")
endforeach()

# The changelog's latest entry is this version.
file(STRINGS ${SOURCE_DIR}/packaging/changelog first LIMIT_COUNT 1)
expect("${first}" "(${VERSION})" "packaging/changelog's latest entry")

deb_of(${WORK_DIR}/debs ${runtime})
run(dpkg-deb --info ${deb} shlibs)
expect("${run_output}" "lib${PACKAGE} 0 ${runtime} (>= ${VERSION})" "the shlibs file")
deb_of(${WORK_DIR}/debs ${PACKAGE}-host)
set(host_deb ${deb})
run(dpkg-deb --info ${host_deb} conffiles)
expect("${run_output}" "/etc/${HOST}/${HOST}.json" "the host's conffiles")

# lintian: no error, and no warning but those cmake/zanbasePackaging.cmake names with its reason.
file(STRINGS ${BUILD_DIR}/packaging/lintian-warnings LINTIAN_WARNINGS)
file(GLOB debs ${WORK_DIR}/debs/*.deb)
execute_process(COMMAND lintian --no-cfg ${debs} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result MATCHES "^[0-9]+$")
    message(FATAL_ERROR "lintian did not run (scripts/deps.sh installs it): ${result}")
endif()
string(REGEX MATCHALL "(^|\n)[EW]: [^\n]*" findings "${out}")
foreach(finding ${findings})
    string(STRIP "${finding}" finding)
    string(REGEX REPLACE "^W: [^:]+: ([^ ]+).*" "\\1" tag "${finding}")
    if(finding MATCHES "^E: " OR NOT tag IN_LIST LINTIAN_WARNINGS)
        message(FATAL_ERROR "lintian: ${finding}\n${out}\n${err}")
    endif()
endforeach()

# The unit as systemd reads it: any complaint fails. It refers to the binary and the man page
# of the package, unpacked here, not on the system.
set(root ${WORK_DIR}/host-root)
run(dpkg -x ${host_deb} ${root})
file(READ ${root}/usr/lib/systemd/system/${HOST}.service unit)
if(NOTIFY)
    set(type notify)
else()
    set(type exec)
endif()
foreach(line "Type=${type}" "ExecReload=" "Restart=on-failure" "User=${HOST}" "StateDirectory=${HOST}"
        "RuntimeDirectory=${HOST}" "ConfigurationDirectory=${HOST}" "NoNewPrivileges=yes"
        "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes")
    expect("${unit}" "\n${line}" "the unit")
endforeach()
string(REPLACE "ExecStart=/usr/bin/" "ExecStart=${root}/usr/bin/" unit "${unit}")
file(WRITE ${WORK_DIR}/verify/${HOST}.service "${unit}")
set(ENV{MANPATH} ${root}/usr/share/man)
run(systemd-analyze verify ${WORK_DIR}/verify/${HOST}.service)
if(NOT "${run_output}${run_errors}" STREQUAL "")
    message(FATAL_ERROR "systemd-analyze verify:\n${run_output}${run_errors}")
endif()
# The configuration points into the state folder, where the unit has systemd make it.
file(READ ${root}/etc/${HOST}/${HOST}.json conf)
expect("${conf}" "\"deployed\": \"/var/lib/${HOST}/deployed\"" "the configuration")
expect("${conf}" "\"control\": \"/run/${HOST}/control\"" "the configuration")
# The user the postinst makes, made here in the scratch root.
file(MAKE_DIRECTORY ${root}/etc)
run(systemd-sysusers --root=${root} ${root}/usr/lib/sysusers.d/${HOST}.conf)
file(READ ${root}/etc/passwd passwd)
expect("${passwd}" "${HOST}:x:" "the user of the sysusers.d file")
expect("${passwd}" ":/var/lib/${HOST}:" "the user of the sysusers.d file")
# The packaged host runs on the packaged library and configuration (the folders it names are
# not there: it serves without plug-ins).
deb_of(${WORK_DIR}/debs ${runtime})
run(dpkg -x ${deb} ${root})
set(ENV{LD_LIBRARY_PATH} ${root}${libdir})
run(${root}/usr/bin/${HOST} --version)
expect("${run_output}" "zanhost ${VERSION} (zanbase on Qt " "${HOST} --version")
run(${root}/usr/bin/${HOST} --config ${root}/etc/${HOST}/${HOST}.json --invoke //zanbase/health)
expect("${run_output}" "\"ok\":true" "the packaged host's answer")
unset(ENV{LD_LIBRARY_PATH})

# Every package of both Qt builds unpacks into one root: dpkg refuses a file two packages
# hold and a declared conflict.
if(OTHER_BUILD_DIR)
    run(cpack -G DEB -B ${WORK_DIR}/other --config ${OTHER_BUILD_DIR}/CPackConfig.cmake)
    set(root ${WORK_DIR}/both-root)
    file(MAKE_DIRECTORY ${root}/var/lib/dpkg/info ${root}/var/lib/dpkg/updates)
    file(TOUCH ${root}/var/lib/dpkg/status)
    file(GLOB other_debs ${WORK_DIR}/other/*.deb)
    run(dpkg --root=${root} --log=/dev/null --force-depends --unpack ${debs} ${other_debs})
    run(dpkg --root=${root} --list)
    foreach(qt_package zanbase zanbase-qt6)
        expect("${run_output}" " ${qt_package}-host " "the packages unpacked together")
    endforeach()
    foreach(file usr/bin/zanhost usr/bin/zanhost-qt6 usr/lib/systemd/system/zanhost.service
            usr/lib/systemd/system/zanhost-qt6.service etc/zanhost/zanhost.json etc/zanhost-qt6/zanhost-qt6.json)
        # Until it is configured, dpkg keeps a conffile under the name .dpkg-new.
        if(NOT EXISTS ${root}/${file} AND NOT EXISTS ${root}/${file}.dpkg-new)
            message(FATAL_ERROR "the Qt 5 and Qt 6 packages unpacked together lack ${file}")
        endif()
    endforeach()
endif()

# A plug-in built against the unpacked development package gets its dependency on the
# runtime package from dpkg-shlibdeps, which reads the runtime package's shlibs file.
set(sdk ${WORK_DIR}/sdk)
deb_of(${WORK_DIR}/debs ${runtime})
run(dpkg-deb --raw-extract ${deb} ${sdk})
deb_of(${WORK_DIR}/debs lib${PACKAGE}-dev)
run(dpkg -x ${deb} ${sdk})
set(plugin_build ${WORK_DIR}/plugin)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/consumer -B ${plugin_build} -DCMAKE_PREFIX_PATH=${sdk}/usr
    -DCMAKE_CXX_COMPILER=${CXX} -DZANBASE_PACKAGE=${PACKAGE} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${plugin_build} --target kitplugin)
file(MAKE_DIRECTORY ${plugin_build}/debian)
file(TOUCH ${plugin_build}/debian/control)
execute_process(COMMAND dpkg-shlibdeps -O -S${sdk} -l${sdk}${libdir} ${plugin_build}/deployed/kitplugin.dll
    WORKING_DIRECTORY ${plugin_build} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-shlibdeps failed on the plug-in:\n${out}\n${err}")
endif()
expect("${out}" "${runtime} (>= ${VERSION})" "the plug-in's dependencies")
message(STATUS "the plug-in's dependencies: ${out}")
