# SPDX-License-Identifier: MIT
# zanbase_add_plugin(NAME SOURCES ... [LINK_LIBRARIES ...] [OUTPUT_DIRECTORY dir]
#                    [OUTPUT_NAME file-name] [VERSION version]
#                    [INSTALL_DESTINATION dir] [INSTALL_COMPONENT component] [UNLOADABLE])
#
# Builds a plug-in for zanbase hosts: a MODULE library whose file is NAME.dll (OUTPUT_NAME.dll
# when given) on every platform (the suffix hosts look for), with AUTOMOC on, linked to
# zanbase::zanbase (and LINK_LIBRARIES), its own symbols hidden but for the plug-in entry points Qt's
# Q_PLUGIN_METADATA exports. OUTPUT_DIRECTORY is where the build puts the file (default: the
# current binary folder); INSTALL_DESTINATION, when given, installs it there (for instance
# ${ZANBASE_PLUGIN_INSTALL_DIR}, the folder of the package's own plug-ins), as part of the
# install component INSTALL_COMPONENT (default: runtime). UNLOADABLE writes
# "zanbase-unloadable" into the plug-in's metadata: the plug-in promises to leave nothing of its
# own behind in the process (see docs/plugins.md, "Unloadable plug-ins"), so a retired version's
# file is unmapped once the library holds none of its objects; without it the file stays mapped.
# VERSION (letters, digits and .+~_-, starting with a letter or digit, at most 64: "1.4.2",
# "2.0.0-rc1") writes "zanbase-version" into the metadata: hosts show it beside the file's
# stamp and in their log lines. OUTPUT_NAME lets two targets build one plug-in file name, so
# that two versions of one plug-in build from one tree (each with an OUTPUT_DIRECTORY of its
# own, or the two write the same file).
function(zanbase_add_plugin name)
    cmake_parse_arguments(ARG "UNLOADABLE" "OUTPUT_DIRECTORY;OUTPUT_NAME;VERSION;INSTALL_DESTINATION;INSTALL_COMPONENT" "SOURCES;LINK_LIBRARIES" ${ARGN})
    if(NOT ARG_SOURCES)
        message(FATAL_ERROR "zanbase_add_plugin(${name}): no SOURCES given")
    endif()
    # The library takes the same characters only; moc takes the value as one argument.
    if(DEFINED ARG_VERSION AND NOT ARG_VERSION MATCHES "^[0-9A-Za-z][0-9A-Za-z.+~_-]*$")
        message(FATAL_ERROR "zanbase_add_plugin(${name}): VERSION \"${ARG_VERSION}\" is not a version (letters, digits and .+~_-, starting with a letter or digit)")
    endif()
    string(LENGTH "${ARG_VERSION}" version_length)
    if(version_length GREATER 64)
        message(FATAL_ERROR "zanbase_add_plugin(${name}): VERSION is longer than 64 characters")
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
    # A change of these options makes moc write the metadata again, but a source that includes
    # its moc output is not always compiled again; the same words as a definition change the
    # compile line, so every object of the plug-in is.
    if(ARG_UNLOADABLE)
        target_compile_definitions(${name} PRIVATE ZANBASE_PLUGIN_UNLOADABLE)
    endif()
    if(DEFINED ARG_VERSION)
        set_property(TARGET ${name} APPEND PROPERTY AUTOMOC_MOC_OPTIONS "-Mzanbase-version=${ARG_VERSION}")
        target_compile_definitions(${name} PRIVATE "ZANBASE_PLUGIN_VERSION=\"${ARG_VERSION}\"")
    endif()
    if(ARG_OUTPUT_NAME)
        set_target_properties(${name} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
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
