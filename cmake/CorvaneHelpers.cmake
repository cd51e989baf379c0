# add_subdirectory for every direct child of each given directory that has a
# CMakeLists.txt (or for the directory itself when it has one).
function(corvane_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    set(abs ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
    if(EXISTS ${abs}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Adds every child directory of the current source directory that has a CMakeLists.txt.
function(corvane_add_child_directories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# corvane_gtest_executable(<name> SOURCES ... LIBS ...)
# A GoogleTest program with the test support headers and the source and build
# directories (CORVANE_SOURCE_DIR, CORVANE_BINARY_DIR) known to it.
function(corvane_gtest_executable name)
  cmake_parse_arguments(E "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${E_SOURCES})
  target_link_libraries(${name} PRIVATE ${E_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE CORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             CORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()

# corvane_add_test(NAME name LABEL unit|kernel|soak|vm|fuzz [HOST_PROBES] SOURCES ... LIBS ...
#                  [TIMEOUT s])
# One GoogleTest executable, registered with CTest as one test carrying the label.
# HOST_PROBES: the test attaches probes to the host kernel (see below).
function(corvane_add_test)
  cmake_parse_arguments(T "HOST_PROBES" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  corvane_gtest_executable(${T_NAME} SOURCES ${T_SOURCES} LIBS ${T_LIBS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  # Probes attached to the host kernel see every namespace, and so do their
  # maps: one test's flood of new flows would fill another's maps and drop the
  # flows it counts. Such tests run one at a time.
  if(T_HOST_PROBES)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK corvane_host_probes)
  endif()
endfunction()

# corvane_unit_library(<name> PATTERNS <globs...> [EXCLUDE <files...>] [LIBS <libs...>])
# A static library of one unit from the .cpp files of the current directory that
# match the patterns; src/ is its include root. A unit with no sources yet
# creates nothing.
function(corvane_unit_library name)
  cmake_parse_arguments(U "" "" "PATTERNS;EXCLUDE;LIBS" ${ARGN})
  set(sources)
  foreach(p IN LISTS U_PATTERNS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${p})
    list(APPEND sources ${found})
  endforeach()
  foreach(x IN LISTS U_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  if(NOT sources)
    return()
  endif()
  list(REMOVE_DUPLICATES sources)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${U_LIBS})
endfunction()
