# SPDX-License-Identifier: MIT
# zanbase_add_plugin(NAME SOURCES ... [LINK_LIBRARIES ...] [OUTPUT_DIRECTORY dir]
#                    [INSTALL_DESTINATION dir] [INSTALL_COMPONENT component] [UNLOADABLE])
#
# Builds a plug-in for zanbase hosts: a MODULE library whose file is NAME.dll on every
# platform (the suffix hosts look for), with AUTOMOC on, linked to zanbase::zanbase (and
# LINK_LIBRARIES), its own symbols hidden but for the plug-in entry points Qt's
# Q_PLUGIN_METADATA exports. OUTPUT_DIRECTORY is where the build puts the file (default: the
# current binary folder); INSTALL_DESTINATION, when given, installs it there (for instance
# ${ZANBASE_PLUGIN_INSTALL_DIR}, the folder of the package's own plug-ins), as part of the
# install component INSTALL_COMPONENT (default: runtime). UNLOADABLE writes
# "zanbase-unloadable" into the plug-in's metadata: the plug-in promises to leave nothing of its
# own behind in the process (see docs/plugins.md, "Unloadable plug-ins"), so a retired version's
# file is unmapped once the library holds none of its objects; without it the file stays mapped.
function(zanbase_add_plugin name)
    cmake_parse_arguments(ARG "UNLOADABLE" "OUTPUT_DIRECTORY;INSTALL_DESTINATION;INSTALL_COMPONENT" "SOURCES;LINK_LIBRARIES" ${ARGN})
    if(NOT ARG_SOURCES)
        message(FATAL_ERROR "zanbase_add_plugin(${name}): no SOURCES given")
    endif()
    add_library(${name} MODULE ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE zanbase::zanbase ${ARG_LINK_LIBRARIES})
    set_target_properties(${name} PROPERTIES
        AUTOMOC ON
        PREFIX ""
        SUFFIX ".dll"
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    if(ARG_UNLOADABLE)
        # moc adds the key to the metadata of the class with Q_PLUGIN_METADATA.
        set_property(TARGET ${name} APPEND PROPERTY AUTOMOC_MOC_OPTIONS "-Mzanbase-unloadable=true")
    endif()
    if(ARG_OUTPUT_DIRECTORY)
        set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY})
    endif()
    if(NOT ARG_INSTALL_COMPONENT)
        set(ARG_INSTALL_COMPONENT runtime)
    endif()
    if(ARG_INSTALL_DESTINATION)
        install(TARGETS ${name} LIBRARY DESTINATION ${ARG_INSTALL_DESTINATION} COMPONENT ${ARG_INSTALL_COMPONENT})
    endif()
endfunction()
