# node_add_build_identity(TARGET): TARGET carries the build identity of the git tree
# that the calling CMakeLists.txt lives in, the way the node's own build stamps the
# node: BuildDate, GitCommit, GitBranch, GitState and GitSummary of
# <node/app/build_info.h>, so its -v line and its "app started" entry describe the
# caller's source, not the installed library's.
#
# TARGET must link node::app (node::main does). The identity is regenerated on every
# build and rewritten only when a value changes, so an unchanged tree relinks
# nothing. Its definitions come first on the link line, so the library's own copy
# of them is never linked in.
function(node_add_build_identity target)
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/BuildInfo.cmake")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${target}_build_info.cpp")
  add_custom_target(${target}_build_identity
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR} -DOUTPUT=${output}
            -P ${script}
    BYPRODUCTS ${output}
    COMMENT "Build identity of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  add_dependencies(${target} ${target}_build_identity)
endfunction()
