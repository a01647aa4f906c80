# SPDX-License-Identifier: MIT
# The local clock keeps its cached offset in a std::atomic of an 8-byte struct. GCC inlines
# its loads and stores; clang with libstdc++ calls the generic __atomic_load/__atomic_store,
# which live in libatomic. This finds out, with the build's own flags (sanitizers included),
# whether such code links as it is, and sets ZANBASE_LIBATOMIC to "atomic" when it needs
# libatomic, or to nothing when it does not. Included after the sanitizer options are set.
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

set(zanbase_atomic_probe [[
#include <atomic>
#include <cstdint>
struct Offset { std::uint32_t key = 0; std::int32_t seconds = 0; };
std::atomic<Offset> cached{Offset()};
int main()
{
    Offset offset = cached.load(std::memory_order_relaxed);
    ++offset.key;
    cached.store(offset, std::memory_order_relaxed);
    Offset expected = offset;
    return cached.compare_exchange_strong(expected, offset) ? 0 : 1;
}
]])

# The sanitizer options given so far with add_compile_options/add_link_options.
get_directory_property(zanbase_compile_options COMPILE_OPTIONS)
get_directory_property(zanbase_link_options LINK_OPTIONS)
list(FILTER zanbase_compile_options INCLUDE REGEX "sanitize")
list(FILTER zanbase_link_options INCLUDE REGEX "sanitize")

cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_QUIET ON)
string(JOIN " " CMAKE_REQUIRED_FLAGS ${zanbase_compile_options})
set(CMAKE_REQUIRED_LINK_OPTIONS ${zanbase_link_options})
check_cxx_source_compiles("${zanbase_atomic_probe}" ZANBASE_ATOMIC_LINKS_PLAIN)
set(ZANBASE_LIBATOMIC "")
if(NOT ZANBASE_ATOMIC_LINKS_PLAIN)
    set(CMAKE_REQUIRED_LIBRARIES atomic)
    check_cxx_source_compiles("${zanbase_atomic_probe}" ZANBASE_ATOMIC_LINKS_WITH_LIBATOMIC)
    if(NOT ZANBASE_ATOMIC_LINKS_WITH_LIBATOMIC)
        message(FATAL_ERROR "std::atomic of an 8-byte struct does not link, not even with libatomic "
                            "(install the compiler's libatomic)")
    endif()
    set(ZANBASE_LIBATOMIC atomic)
endif()
cmake_pop_check_state()
if(ZANBASE_LIBATOMIC)
    message(STATUS "zanbase links libatomic")
endif()
