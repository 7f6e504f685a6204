# libyaml (Debian: libyaml-dev), for the node's build and for the installed package
# alike: the imported target node::libyaml.
#
# Found by the library's and the header's names rather than through pkg-config, so
# that a consumer's find_package(node) defines no PkgConfig:: target and no YAML_*
# variable of the kind a consumer's own pkg-config lookups make. It leaves no
# variable behind but node_libyaml_include_dir: where yaml.h is, empty when either
# the library or the header is missing, and then no target is made.
block(PROPAGATE node_libyaml_include_dir)
  set(node_libyaml_include_dir "")
  find_library(library NAMES yaml NO_CACHE)
  find_path(include_dir yaml.h NO_CACHE)
  if(library AND include_dir)
    set(node_libyaml_include_dir "${include_dir}")
    if(NOT TARGET node::libyaml)
      add_library(node::libyaml UNKNOWN IMPORTED)
      set_target_properties(node::libyaml PROPERTIES IMPORTED_LOCATION "${library}")
    endif()
  endif()
endblock()
