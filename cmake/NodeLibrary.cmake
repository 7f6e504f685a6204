# node_library(NAME ALIAS [SOURCES src...] [EXCEPT src...]): a library of SOURCES, or
# else of every .cpp in the calling folder but the *_test.cpp files (which the folder
# declares with node_test()) and those named by EXCEPT, which a folder holding more
# than one library gives to the others.
function(node_library name alias)
  cmake_parse_arguments(L "" "" "SOURCES;EXCEPT" ${ARGN})
  if(L_SOURCES)
    set(sources ${L_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
    foreach(except ${L_EXCEPT})
      list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${except})
    endforeach()
  endif()
  add_library(${name} ${sources})
  add_library(${alias} ALIAS ${name})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${NODE_INCLUDE_ROOT}> $<INSTALL_INTERFACE:include>)
endfunction()
