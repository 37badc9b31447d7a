# The ROS 2 dependencies as the targets their own CMake packages export:
#
#   rcutils::rcutils, rosidl_typesupport_interface::rosidl_typesupport_interface,
#   rosidl_runtime_c::rosidl_runtime_c,
#   rosidl_typesupport_introspection_c::rosidl_typesupport_introspection_c
#
# Each is taken from the dependency's own CMake package where one is there and can load: those
# packages are written by ament and load its CMake modules and Python helpers, so they are used
# in a ROS 2 environment (AMENT_PREFIX_PATH set, as sourcing a workspace or colcon does) or by an
# ament_cmake project (ament already loaded). Elsewhere (a plain Debian machine, or Debian's
# introspection headers and archive, which have no CMake package) a target of the same name is
# made from the usual search of the standard places and CMAKE_PREFIX_PATH; never when the
# dependency's own package has made it.
#
# Both this build and the installed CMake package include this file, so it names no path.

if(COMMAND ament_package OR DEFINED ENV{AMENT_PREFIX_PATH})
  foreach(_brenquil_dependency IN ITEMS
      rcutils rosidl_typesupport_interface rosidl_runtime_c rosidl_typesupport_introspection_c)
    if(NOT TARGET ${_brenquil_dependency}::${_brenquil_dependency})
      find_package(${_brenquil_dependency} CONFIG QUIET)
    endif()
  endforeach()
  unset(_brenquil_dependency)
endif()

# brenquil_find_dependency(<package> HEADER <file> [LIBRARY] [DEPENDS <targets>...]
#                          DEBIAN <package>): the target of a package not found above.
function(brenquil_find_dependency package)
  cmake_parse_arguments(PARSE_ARGV 1 arg "LIBRARY" "HEADER;DEBIAN" "DEPENDS")
  set(target "${package}::${package}")
  if(TARGET "${target}")
    return()
  endif()

  set(missing "")
  find_path(include_dir "${arg_HEADER}" PATH_SUFFIXES "${package}" NO_CACHE)
  if(NOT include_dir)
    set(missing "header ${arg_HEADER}")
  endif()
  if(arg_LIBRARY)
    find_library(library NAMES "${package}" NO_CACHE)
    if(NOT library)
      list(APPEND missing "library lib${package}")
    endif()
  endif()
  if(missing)
    list(JOIN missing " and " missing)
    message(FATAL_ERROR "brenquil_interfaces needs ${package}, whose ${missing} was not found: "
      "install the Debian package ${arg_DEBIAN}, or source a ROS 2 Humble workspace holding "
      "${package} (or name its prefix in CMAKE_PREFIX_PATH).")
  endif()

  if(arg_LIBRARY)
    add_library("${target}" UNKNOWN IMPORTED)
    set_target_properties("${target}" PROPERTIES IMPORTED_LOCATION "${library}")
  else()
    add_library("${target}" INTERFACE IMPORTED)
  endif()
  set_target_properties("${target}" PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${include_dir}"
    INTERFACE_LINK_LIBRARIES "${arg_DEPENDS}")
endfunction()

brenquil_find_dependency(rcutils LIBRARY
  HEADER rcutils/allocator.h
  DEBIAN librcutils-dev)
brenquil_find_dependency(rosidl_typesupport_interface
  HEADER rosidl_typesupport_interface/macros.h
  DEBIAN librosidl-typesupport-interface-dev)
brenquil_find_dependency(rosidl_runtime_c LIBRARY
  HEADER rosidl_runtime_c/primitives_sequence_functions.h
  DEPENDS rcutils::rcutils rosidl_typesupport_interface::rosidl_typesupport_interface
  DEBIAN librosidl-runtime-c-cpp-dev)
# Debian's package of it also carries the code generators, but is the one that holds the headers.
brenquil_find_dependency(rosidl_typesupport_introspection_c LIBRARY
  HEADER rosidl_typesupport_introspection_c/message_introspection.h
  DEPENDS rosidl_runtime_c::rosidl_runtime_c
  DEBIAN librosidl-typesupport-introspection-c-cpp-dev)
