# One library per folder of src/, each linking only the components it may
# use. orvanta_component(<name> DIR <folder under src/> [DEPS <components>]
# [LIBS <outside libraries>]) builds orvanta_<name> from the folder's own
# .cpp files (not its subfolders, which are components of their own) and
# checks, at every build, that the folder's files include nothing from src/
# but its own folder and the components it links (directly or through them):
# an include that runs upward, or sideways without a link, fails the build.

set(ORVANTA_COMPONENTS "" CACHE INTERNAL "")

function(orvanta_component name)
  cmake_parse_arguments(C "" "DIR" "DEPS;LIBS" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/src/${C_DIR})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${dir}/*.h)
  set(target orvanta_${name})
  add_library(${target} STATIC ${sources})
  if(ORVANTA_FUZZ)
    # The fuzz tree builds only what its targets link.
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  # Stricter than the tests and benchmarks: the server's own code takes these
  # without noise.
  target_compile_options(${target} PRIVATE -Wshadow -Wconversion -Wold-style-cast)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang's -Wconversion also takes in sign changes, which g++'s leaves out.
    # The locks that members are GUARDED_BY (common/mutex.h) are checked here.
    target_compile_options(${target} PRIVATE -Wno-sign-conversion -Wthread-safety)
  endif()
  target_compile_definitions(${target} PUBLIC BOOST_ASIO_NO_DEPRECATED)
  set(allowed ${C_DIR})
  foreach(dep ${C_DEPS})
    if(NOT dep IN_LIST ORVANTA_COMPONENTS)
      message(FATAL_ERROR "component ${name}: ${dep} must be declared before it")
    endif()
    target_link_libraries(${target} PUBLIC orvanta_${dep})
    get_property(dep_allowed GLOBAL PROPERTY ORVANTA_ALLOWED_${dep})
    list(APPEND allowed ${dep_allowed})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  target_link_libraries(${target} PUBLIC ${C_LIBS})
  set_property(GLOBAL PROPERTY ORVANTA_ALLOWED_${name} ${allowed})
  set(ORVANTA_COMPONENTS ${ORVANTA_COMPONENTS} ${name} CACHE INTERNAL "")

  string(REPLACE ";" "," allowed_list "${allowed}")
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/layering/${name}.ok)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DCOMPONENT=${name} -DDIR=${C_DIR} -DSRC=${PROJECT_SOURCE_DIR}/src
            -DALLOWED=${allowed_list} -DSTAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
    DEPENDS ${sources} ${headers} ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
    COMMENT "Checking the includes of ${C_DIR}/"
    VERBATIM)
  add_custom_target(${target}_layering DEPENDS ${stamp})
  add_dependencies(${target} ${target}_layering)
endfunction()
