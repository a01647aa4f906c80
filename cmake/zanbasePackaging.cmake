# SPDX-License-Identifier: MIT
# Debian packages made by `cpack -G DEB` in a build folder: the runtime library (with the
# package's plug-in folder), the development files, the host as a system service, and the
# cluster bridge plug-in in a package of its own, so only a host that uses it pulls in the
# messaging library. Dependencies on system libraries come from dpkg-shlibdeps; the
# development package depends on its runtime package of the same version and on Qt's
# development files. The Qt 6 packages have names, and the Qt 6 host a binary, unit, user and
# folders, of their own: both install side by side.
#
# lintian reports no error on any of them (the packages test checks it), and only these
# warnings, for these reasons:
set(ZANBASE_LINTIAN_WARNINGS
    # cpack adds an ldconfig call to the maintainer scripts of a package with a shared
    # library in /usr/lib; the ldconfig trigger the package has as well makes it redundant,
    # and harmless.
    maintscript-calls-ldconfig
)
# For the packages test.
string(REPLACE ";" "\n" lintian_warnings "${ZANBASE_LINTIAN_WARNINGS}")
file(WRITE ${PROJECT_BINARY_DIR}/packaging/lintian-warnings "${lintian_warnings}\n")
if(ZANBASE_PACKAGE STREQUAL "zanbase")
    set(qt_dev "qtbase5-dev")
else()
    set(qt_dev "qt6-base-dev, qt6-5compat-dev")
endif()
# Debian's rule: a library name ending in a digit takes a hyphen before its SONAME version.
if(ZANBASE_PACKAGE MATCHES "[0-9]$")
    set(runtime_name lib${ZANBASE_PACKAGE}-${PROJECT_VERSION_MAJOR})
else()
    set(runtime_name lib${ZANBASE_PACKAGE}${PROJECT_VERSION_MAJOR})
endif()

set(CPACK_PACKAGE_NAME ${ZANBASE_PACKAGE})
set(CPACK_PACKAGE_VENDOR "zanbase")
set(CPACK_PACKAGE_CONTACT "zanbase maintainers <maintainers@zanbase.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime dev host)
if(TARGET zannats)
    list(APPEND CPACK_COMPONENTS_ALL bridge)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${runtime_name})
set(CPACK_DEBIAN_DEV_PACKAGE_NAME lib${ZANBASE_PACKAGE}-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${runtime_name} (= ${PROJECT_VERSION}), ${qt_dev}")
set(CPACK_DEBIAN_HOST_PACKAGE_NAME ${ZANBASE_PACKAGE}-host)
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION net)
set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS "${runtime_name} (= ${PROJECT_VERSION}), systemd-sysusers")
set(CPACK_DEBIAN_HOST_PACKAGE_CONTROL_EXTRA "${ZANHOST_CONTROL_EXTRA}")
set(CPACK_DEBIAN_BRIDGE_PACKAGE_NAME ${ZANBASE_PACKAGE}-bridge)
set(CPACK_DEBIAN_BRIDGE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_BRIDGE_PACKAGE_DEPENDS "${runtime_name} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_BRIDGE_PACKAGE_ENHANCES "${ZANBASE_PACKAGE}-host")
# The library and what links it inside this build are found in the build folder: shlibdeps
# must not look for them among the system's packages.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)

# The shlibs file tells dpkg-shlibdeps of a plug-in or host built against the library which
# package to depend on. While the version is 0.x a minor version may break what the one
# before offered (the CMake package says SameMinorVersion), so the dependency stops at the
# next minor version; the ldconfig trigger refreshes the linker's cache.
set(runtime_control ${PROJECT_BINARY_DIR}/packaging/runtime)
math(EXPR next_minor "${PROJECT_VERSION_MINOR} + 1")
if(PROJECT_VERSION_MAJOR EQUAL 0)
    set(shlibs_depends "${runtime_name} (>= ${PROJECT_VERSION}), ${runtime_name} (<< 0.${next_minor}~)")
else()
    set(shlibs_depends "${runtime_name} (>= ${PROJECT_VERSION})")
endif()
file(WRITE ${runtime_control}/shlibs "lib${ZANBASE_PACKAGE} ${PROJECT_VERSION_MAJOR} ${shlibs_depends}\n")
file(WRITE ${runtime_control}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${runtime_control}/shlibs;${runtime_control}/triggers")

# The first line of each is the package's synopsis (no summary for all of them is set, so
# cpack puts none before it).
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "shared library of application services on Qt ${ZANBASE_QT_MAJOR} Core
zanbase is a library of application services on Qt Core: wiring of services
into objects, configuration, logging, plug-ins with hot deploy, thread and job
pools, a JSON bus addressed by URLs and a scheduler.
This package holds the shared library.")
set(CPACK_COMPONENT_DEV_DESCRIPTION "development files of zanbase, on Qt ${ZANBASE_QT_MAJOR}
zanbase is a library of application services on Qt Core. This package holds
the headers, the CMake package with its plug-in helper and the pkg-config file.")
set(CPACK_COMPONENT_HOST_DESCRIPTION "host of the zanbase services, on Qt ${ZANBASE_QT_MAJOR}, as a system service
${ZANHOST_NAME} loads plug-ins of the zanbase services, deploys new versions of
them while it runs, and serves bus requests on a control socket. It runs as
the systemd service ${ZANHOST_NAME}.service, under a system user of its own.")
set(CPACK_COMPONENT_BRIDGE_DESCRIPTION "cluster bridge plug-in of zanbase, on Qt ${ZANBASE_QT_MAJOR}
The plug-in carries the zanbase bus between hosts on several machines through
a messaging server. A host loads it from the package's plug-in folder.")

# Each package's copyright and changelog, as Debian has them.
set(changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${changelog_gz}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
add_custom_target(zanbase_changelog ALL DEPENDS ${changelog_gz})
foreach(component ${CPACK_COMPONENTS_ALL})
    string(TOUPPER ${component} upper)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${changelog_gz}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME} COMPONENT ${component})
endforeach()
include(CPack)
