# Helpers shared by every module's CMakeLists.txt.

# Our own code is held to warnings-as-errors; third-party headers come in as SYSTEM includes and are exempt.
set(TOVI_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual)

# tovi_add_subdirectories(<parent> [EXCLUDE <folder>...])
# Adds every direct subfolder of <parent> that holds a CMakeLists.txt, in name order.
function(tovi_add_subdirectories parent)
    cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
    # CONFIGURE_DEPENDS: a folder that a pull or a rebase brings is built (and its tests run) without a
    # fresh configure.
    file(GLOB children CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${parent}
         ${CMAKE_CURRENT_SOURCE_DIR}/${parent}/*/CMakeLists.txt)
    list(SORT children)
    foreach(child ${children})
        get_filename_component(dir ${child} DIRECTORY)
        if(NOT dir IN_LIST ARG_EXCLUDE)
            add_subdirectory(${parent}/${dir})
        endif()
    endforeach()
endfunction()

function(tovi_target_defaults target)
    target_compile_options(${target} PRIVATE ${TOVI_WARNINGS})
endfunction()

# tovi_library(<target> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library whose headers are included as "<Folder>/<Header>.hpp" relative to Sources/.
function(tovi_library target)
    cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/Sources)
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    tovi_target_defaults(${target})
endfunction()

# tovi_program(<target> [OUTPUT_NAME <name>] SOURCES ... [LIBS ...])
# A program written to build/bin under OUTPUT_NAME (blanks allowed), or under the target's name.
function(tovi_program target)
    cmake_parse_arguments(ARG "" "OUTPUT_NAME" "SOURCES;LIBS" ${ARGN})
    add_executable(${target} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS})
    if(ARG_OUTPUT_NAME)
        set_target_properties(${target} PROPERTIES OUTPUT_NAME "${ARG_OUTPUT_NAME}")
    endif()
    tovi_target_defaults(${target})
endfunction()

# tovi_tests(<target> SOURCES ... [LIBS ...] [LABELS ...] [RESOURCE_LOCK <name>])
# A GoogleTest executable; its cases are found when ctest runs, so the build never runs test code. Cases that
# share a RESOURCE_LOCK never run at the same time (a service of which one may run per user).
# Test programs find the built programs through TOVI_BIN_DIR and the source tree through TOVI_SOURCE_DIR.
function(tovi_tests target)
    cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${target} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} ToviTestSupport GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE TOVI_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                                                 TOVI_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    tovi_target_defaults(${target})
    set(properties TIMEOUT 300)
    if(ARG_LABELS)
        list(APPEND properties LABELS "${ARG_LABELS}")
    endif()
    if(ARG_RESOURCE_LOCK)
        list(APPEND properties RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
    endif()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
