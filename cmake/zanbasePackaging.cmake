# SPDX-License-Identifier: MIT
# Debian packages made by `cpack -G DEB` in a build folder: the runtime library (with the
# package's plug-in folder and the plug-ins installed there), the development files, and the
# example host. Dependencies on system libraries come from dpkg-shlibdeps; the development
# package depends on its runtime package of the same version and on Qt's development files.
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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Ready-made application services on Qt ${ZANBASE_QT_MAJOR} Core")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime dev host)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${runtime_name})
set(CPACK_DEBIAN_DEV_PACKAGE_NAME lib${ZANBASE_PACKAGE}-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${runtime_name} (= ${PROJECT_VERSION}), ${qt_dev}")
set(CPACK_DEBIAN_HOST_PACKAGE_NAME ${ZANBASE_PACKAGE}-host)
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS "${runtime_name} (= ${PROJECT_VERSION})")
# Both hosts install /usr/bin/zanhost: one of them at a time.
if(ZANBASE_PACKAGE STREQUAL "zanbase")
    set(CPACK_DEBIAN_HOST_PACKAGE_CONFLICTS "zanbase-qt6-host")
else()
    set(CPACK_DEBIAN_HOST_PACKAGE_CONFLICTS "zanbase-host")
endif()
# The host finds the library in its own prefix through its run path; shlibdeps must not look
# for it among the system's packages.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "The zanbase shared library")
set(CPACK_COMPONENT_DEV_DESCRIPTION "Headers, CMake package and pkg-config file of zanbase")
set(CPACK_COMPONENT_HOST_DESCRIPTION "zanhost, the example host of zanbase")
include(CPack)
