# SPDX-License-Identifier: MIT
# The target "docs": HTML API documentation of the public headers in BUILD/docs/html, made by
# Doxygen (Debian: doxygen) when it is found. A warning, such as an undocumented public class
# or member, fails the target.
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
    set(ZANBASE_DOCS_OUTPUT_DIR ${PROJECT_BINARY_DIR}/docs)
    # The public headers are the subsystems' class lists (src/CMakeLists.txt).
    get_property(headers GLOBAL PROPERTY ZANBASE_PUBLIC_HEADERS)
    list(JOIN headers " " ZANBASE_DOCS_HEADERS)
    set(folders)
    foreach(subsystem ${ZANBASE_SUBSYSTEMS})
        list(APPEND folders ${PROJECT_SOURCE_DIR}/src/${subsystem})
    endforeach()
    list(JOIN folders " " ZANBASE_DOCS_HEADER_FOLDERS)
    configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${ZANBASE_DOCS_OUTPUT_DIR}/Doxyfile @ONLY)
    # Runs every time (a few seconds): a failed run leaves its pages behind, so an output
    # file could not tell whether the last run passed.
    add_custom_target(docs
        COMMAND ${DOXYGEN_EXECUTABLE} ${ZANBASE_DOCS_OUTPUT_DIR}/Doxyfile
        WORKING_DIRECTORY ${ZANBASE_DOCS_OUTPUT_DIR}
        COMMENT "API documentation (Doxygen): ${ZANBASE_DOCS_OUTPUT_DIR}/html/index.html"
        VERBATIM)
else()
    message(STATUS "doxygen not found: no target docs")
endif()
