# Installation: the node executable, the libraries a component author links, their
# public headers, a CMake package (find_package(node CONFIG)), a pkg-config file,
# the manual page and the service files.
#
#   bin/node
#   include/node/{app,app/logger,base,config,testing}/*.h   public headers only
#   include/node/main.h                             the node's lifecycle, node::Main
#   lib/libnode_{base,stack,yaml,options,logger,app,config,main,testing}.a
#   lib/cmake/node/                                 nodeConfig.cmake, the targets,
#                                                   node_add_build_identity and the
#                                                   libyaml and libbacktrace lookups
#   lib/pkgconfig/node.pc, node-NAME.pc             all of it, or one library
#   share/man/man8/node.8                           a daemon's page: `man 8 node`
#   share/node/node.service, share/node/config.yml  service unit, example configuration
#   share/doc/node/                                 docs/*.md and examples/heartbeat
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Before anything is copied, the install refuses to overwrite or hide another program
# called node (tools/install_guard.sh, which says why and how to go on): in the
# install step itself, so that `cmake --install` is guarded as `make install` is.
# NODE_SHADOW_OK=1 in the environment of the install skips the check.
install(CODE "
  execute_process(COMMAND \"${PROJECT_SOURCE_DIR}/tools/install_guard.sh\" \"\${CMAKE_INSTALL_PREFIX}\"
    RESULT_VARIABLE guard)
  if(NOT guard EQUAL 0)
    message(FATAL_ERROR \"install: stopped before installing anything\")
  endif()
")

set(NODE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/node)
set(NODE_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/node)
set(NODE_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/node)

# What a component author includes, and the two platform pieces the exported
# libraries node::options and node::yaml offer on their own (the option parser and
# the YAML tree). Everything else (the console encoder, stack traces, the thread
# dump, the watchdog, file reading) is implementation detail and stays out of the
# install.
set(NODE_PUBLIC_HEADERS
  app/app.h
  app/build_info.h
  app/component.h
  app/logger/field.h
  app/logger/level.h
  app/logger/log.h
  app/logger/text.h
  base/build_mode.h
  base/context.h
  base/error.h
  base/option_set.h
  base/panic.h
  base/service_notify.h
  base/yaml_tree.h
  config/config.h
  config/settings.h
  config/text_list.h
  testing/stderr_capture.h)
foreach(header ${NODE_PUBLIC_HEADERS})
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${NODE_INSTALL_INCLUDEDIR}/${dir})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/cmd/node/main.h DESTINATION ${NODE_INSTALL_INCLUDEDIR})

# The installed headers live under include/node, so that their folders (app, base,
# config) don't land directly in a shared include directory; a consumer still
# writes #include <node/app/app.h>.
# Every library is installed: the ones a component author names (base, logger, app,
# config, main, and testing for the tests) and the ones they link (stack, yaml,
# options), as static archives.
set(NODE_EXPORTED_LIBRARIES
  node_base node_stack node_yaml node_options node_logger node_app node_config node_main
  node_testing)
# Libraries built under a sanitizer (make install SANITIZE=thread) serve consumers
# built with it: every installed target, and every .pc file, passes it on.
set(NODE_PC_SANITIZE "")
if(NODE_SANITIZE)
  set(NODE_PC_SANITIZE " -fsanitize=${NODE_SANITIZE}")
  target_compile_options(node_base INTERFACE $<INSTALL_INTERFACE:-fsanitize=${NODE_SANITIZE}>)
  target_link_options(node_base INTERFACE $<INSTALL_INTERFACE:-fsanitize=${NODE_SANITIZE}>)
endif()
foreach(lib ${NODE_EXPORTED_LIBRARIES})
  string(REPLACE "node_" "" short ${lib})
  set_target_properties(${lib} PROPERTIES EXPORT_NAME ${short})
  target_include_directories(${lib} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()

install(TARGETS node_daemon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# What `make install` builds: the installed targets and nothing else (no test).
add_custom_target(node_installed)
add_dependencies(node_installed node_daemon ${NODE_EXPORTED_LIBRARIES})
install(TARGETS ${NODE_EXPORTED_LIBRARIES} EXPORT nodeTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT nodeTargets NAMESPACE node:: DESTINATION ${NODE_INSTALL_CMAKEDIR})

# Plain configure_file: the package helpers' PACKAGE_INIT would leave a variable and
# two macros of generic names in the consumer's project.
configure_file(${PROJECT_SOURCE_DIR}/cmake/nodeConfig.cmake.in ${PROJECT_BINARY_DIR}/nodeConfig.cmake
  @ONLY)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/nodeConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/nodeConfig.cmake ${PROJECT_BINARY_DIR}/nodeConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/NodeBuildIdentity.cmake ${PROJECT_SOURCE_DIR}/cmake/BuildInfo.cmake
  ${PROJECT_SOURCE_DIR}/cmake/NodeBacktrace.cmake ${PROJECT_SOURCE_DIR}/cmake/NodeLibyaml.cmake
  DESTINATION ${NODE_INSTALL_CMAKEDIR})

# The pkg-config files mirror the targets: node-NAME.pc for each library, whose
# Requires and Libs are made from what the target itself links, so the two cannot
# disagree; node.pc is all of them. Each finds its prefix from its own place
# (${pcfiledir}), so it stays right for whatever prefix `cmake --install --prefix`
# is given. libbacktrace has no pkg-config file of its own: it is -lbacktrace, found
# by the compiler driver in its own directory (cmake/NodeBacktrace.cmake).
set(NODE_PC_DESCRIPTION_base "errors, contexts, descriptors, files and exit signals")
set(NODE_PC_DESCRIPTION_stack "stack traces of this thread and of all threads, and panics")
set(NODE_PC_DESCRIPTION_yaml "the YAML tree over libyaml's event parser")
set(NODE_PC_DESCRIPTION_options "the command-line option parser")
set(NODE_PC_DESCRIPTION_logger "named structured loggers")
set(NODE_PC_DESCRIPTION_app "the component container")
set(NODE_PC_DESCRIPTION_config "the configuration record, its loader and component")
set(NODE_PC_DESCRIPTION_main "the node's lifecycle, node::Main")
set(NODE_PC_DESCRIPTION_testing "for tests: standard error captured and read back")
file(RELATIVE_PATH NODE_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" NODE_PC_TO_PREFIX "${NODE_PC_TO_PREFIX}")
foreach(lib ${NODE_EXPORTED_LIBRARIES})
  string(REPLACE "node_" "" short ${lib})
  set(NODE_PC_NAME node-${short})
  set(NODE_PC_DESCRIPTION "node: ${NODE_PC_DESCRIPTION_${short}}")
  set(NODE_PC_REQUIRES "")
  set(NODE_PC_LIBS "-L\${libdir} -l${lib}")
  get_target_property(deps ${lib} LINK_LIBRARIES)
  if(NOT deps)
    set(deps "")
  endif()
  get_target_property(options ${lib} INTERFACE_LINK_OPTIONS)
  if("-pthread" IN_LIST options)
    string(APPEND NODE_PC_LIBS " -pthread")
  endif()
  foreach(dep ${deps})
    if(dep STREQUAL "node::libbacktrace")
      string(APPEND NODE_PC_LIBS " -lbacktrace")
    elseif(dep MATCHES "^node_(.+)$")
      list(APPEND NODE_PC_REQUIRES node-${CMAKE_MATCH_1})
    elseif(dep STREQUAL "node::libyaml")
      list(APPEND NODE_PC_REQUIRES yaml-0.1)
    elseif(dep STREQUAL "${CMAKE_DL_LIBS}")
      string(APPEND NODE_PC_LIBS " -l${dep}")
    else()
      message(FATAL_ERROR "${lib} links ${dep}, which has no pkg-config form here")
    endif()
  endforeach()
  list(JOIN NODE_PC_REQUIRES ", " NODE_PC_REQUIRES)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/node.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${NODE_PC_NAME}.pc @ONLY)
endforeach()
set(NODE_PC_NAME node)
set(NODE_PC_DESCRIPTION
  "Component container, named loggers, configuration loader and lifecycle of the node daemon")
set(NODE_PC_REQUIRES node-main)
set(NODE_PC_LIBS "")
configure_file(${PROJECT_SOURCE_DIR}/cmake/node.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/node.pc @ONLY)
install(DIRECTORY ${PROJECT_BINARY_DIR}/pkgconfig/ DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/man/node.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/etc/config.yml DESTINATION ${NODE_INSTALL_DATADIR})
# The unit names the executable as /usr/local/bin/node; the installed copy names the
# one this install puts in place. It is written at install time, when the prefix is
# known, and then installed like any file (so DESTDIR and the manifest apply).
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/etc/node.service\" unit)
  string(REPLACE \"/usr/local/bin/node\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/node\"
    unit \"\${unit}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/installed/node.service\" \"\${unit}\")
  file(INSTALL \"${PROJECT_BINARY_DIR}/installed/node.service\"
    DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${NODE_INSTALL_DATADIR}\")
")

install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}
  FILES_MATCHING PATTERN "*.md")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/heartbeat
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  PATTERN "build*" EXCLUDE)
