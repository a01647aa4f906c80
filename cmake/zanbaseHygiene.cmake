# SPDX-License-Identifier: MIT
# zanbase_hygiene(<target>...)
#
# The Qt defines the code of this tree is compiled with: no silent conversion between QString
# and char strings or from QString to QUrl (every text states its encoding), '+' on strings
# builds through QStringBuilder, no Q_FOREACH, and no lower-case Qt keywords (slots, signals,
# emit), so Qt code mixes with libraries that use those names. Set PRIVATE on each target: the
# installed package does not pass them on, consumers choose their own, and the public headers
# compile both with and without them.
set(ZANBASE_HYGIENE_DEFINITIONS
    QT_NO_CAST_FROM_ASCII
    QT_NO_CAST_TO_ASCII
    QT_NO_URL_CAST_FROM_STRING
    QT_USE_QSTRINGBUILDER
    QT_NO_FOREACH
    QT_NO_KEYWORDS)

function(zanbase_hygiene)
    foreach(target ${ARGN})
        target_compile_definitions(${target} PRIVATE ${ZANBASE_HYGIENE_DEFINITIONS})
    endforeach()
endfunction()

# zanbase_hygiene_directory(<dir>)
#
# zanbase_hygiene() for every target built in <dir> and the folders below it, called at the end
# of a folder's CMakeLists.txt, so a target added later cannot be left out.
function(zanbase_hygiene_directory dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
        get_target_property(type ${target} TYPE)
        if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY|STATIC_LIBRARY|OBJECT_LIBRARY)$")
            zanbase_hygiene(${target})
        endif()
    endforeach()
    get_property(folders DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(folder ${folders})
        zanbase_hygiene_directory(${folder})
    endforeach()
endfunction()
