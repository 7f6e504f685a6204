# node_library(NAME ALIAS [SOURCES src...]): the library NAME, also known as ALIAS,
# of SOURCES, or else of every .cpp in the calling folder but the *_test.cpp files
# (which the folder declares with node_test()). A folder that holds more than one
# library names the sources of each.
function(node_library name alias)
  cmake_parse_arguments(L "" "" "SOURCES" ${ARGN})
  if(L_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "node_library(${name}): unknown arguments: ${L_UNPARSED_ARGUMENTS}")
  endif()
  if(L_SOURCES)
    set(sources ${L_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  endif()
  add_library(${name} STATIC ${sources})
  add_library(${alias} ALIAS ${name})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${NODE_INCLUDE_ROOT}> $<INSTALL_INTERFACE:include>)
  # The headers use C++20 (concepts, std::span), also in a parent project's targets.
  target_compile_features(${name} PUBLIC cxx_std_20)
endfunction()

# node_fail_unlisted(FILES_VAR KNOWN_VAR MESSAGE): fails the configuration when a
# file of the list FILES_VAR is not in the list KNOWN_VAR, naming each such file
# after MESSAGE.
function(node_fail_unlisted files_var known_var message)
  set(missing "")
  foreach(file ${${files_var}})
    if(NOT file IN_LIST ${known_var})
      file(RELATIVE_PATH file ${PROJECT_SOURCE_DIR} ${file})
      list(APPEND missing ${file})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing "\n  " missing)
    message(FATAL_ERROR "${message}:\n  ${missing}")
  endif()
endfunction()

# Fails the configuration when a .cpp file of one of DIRS (not a *_test.cpp) is a
# source of no target of its folder, so that a new file cannot go unbuilt, or into a
# library it was not meant for, without anyone noticing.
function(node_check_sources_built)
  set(found "")
  set(built "")
  foreach(dir ${ARGN})
    set(dir ${PROJECT_SOURCE_DIR}/${dir})
    file(GLOB files CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(FILTER files EXCLUDE REGEX "_test\\.cpp$")
    list(APPEND found ${files})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(sources ${target} SOURCES)
      foreach(source ${sources})
        get_filename_component(source ${source} ABSOLUTE BASE_DIR ${dir})
        list(APPEND built ${source})
      endforeach()
    endforeach()
  endforeach()
  node_fail_unlisted(found built "sources in no target; name each in the SOURCES of its \
library in its folder's CMakeLists.txt")
endfunction()
