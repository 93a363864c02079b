# torvel_library(name DIRS <dirs> [DEPS <project libs>] [LIBS <public libs>]
#                [PRIVATE_LIBS <libs>] [INCLUDES <dirs>])
#
# Every library is compiled once into an object library and packed twice: a shared
# library for hosts (<name>, hidden symbols, only the *_API ones exported) and a static
# one (<name>_static) for tests, benchmarks and fuzzers, which reach internal classes
# too. DEPS are our own libraries: the shared form links their shared forms, the static
# form their static forms. Sources are globbed so that a new file needs no edit here.
function(torvel_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;LIBS;PRIVATE_LIBS;INCLUDES" ${ARGN})
  set(sources "")
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "// ${name} has no sources yet\n")
    set(sources ${stub})
  endif()
  set(static_deps "")
  foreach(dep IN LISTS ARG_DEPS)
    list(APPEND static_deps ${dep}_static)
  endforeach()

  add_library(${name}_obj OBJECT ${sources})
  target_include_directories(${name}_obj PUBLIC ${ARG_INCLUDES})
  target_link_libraries(${name}_obj PUBLIC ${ARG_DEPS} ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})

  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_obj>)
  target_include_directories(${name} PUBLIC ${ARG_INCLUDES})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  if(TORVEL_NO_UNDEFINED)
    target_link_options(${name} PRIVATE ${TORVEL_NO_UNDEFINED})
  endif()
  set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  add_library(torvel::${name} ALIAS ${name})

  add_library(${name}_static STATIC $<TARGET_OBJECTS:${name}_obj>)
  target_include_directories(${name}_static PUBLIC ${ARG_INCLUDES})
  target_link_libraries(${name}_static PUBLIC ${static_deps} ${ARG_LIBS} ${ARG_PRIVATE_LIBS})
endfunction()

# torvel_test_area(area LIBS <libs> [LABELS <labels>])
# One GoogleTest executable per folder tests/<area>/, registered with ctest under the
# label <area> plus any extra labels ("tsan" puts it into the ThreadSanitizer run).
function(torvel_test_area area)
  cmake_parse_arguments(ARG "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${area} ${sources})
  target_link_libraries(test_${area} PRIVATE ${ARG_LIBS} torvel_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${area} COMMAND test_${area} --gtest_brief=1)
  set_tests_properties(${area} PROPERTIES LABELS "${area};${ARG_LABELS}"
    ENVIRONMENT "TORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};TORVEL_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
