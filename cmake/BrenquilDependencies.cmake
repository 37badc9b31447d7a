# Imported targets for the ROS 2 dependencies, found without ament.
#
# Debian and a ROS 2 Humble install both keep headers under include/<package>/<package>/...; the
# introspection package may be a shared library (Humble) or only a static archive (Debian, whose
# headers and archive scripts/install-deps unpacks into .deps/<multiarch>/usr).
include_guard(GLOBAL)

set(BRENQUIL_DEPS_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../.deps/${CMAKE_LIBRARY_ARCHITECTURE}/usr"
  CACHE PATH "Project-local prefix holding the unpacked introspection headers and archive")

function(brenquil_import_dependency package)
  cmake_parse_arguments(PARSE_ARGV 1 arg "HEADER_ONLY" "HEADER" "DEPENDS")
  set(target "${package}::${package}")
  if(TARGET "${target}")
    return()
  endif()
  find_path(${package}_INCLUDE_DIR "${arg_HEADER}"
    HINTS "${BRENQUIL_DEPS_PREFIX}/include"
    PATH_SUFFIXES "${package}" "include/${package}")
  if(NOT ${package}_INCLUDE_DIR)
    message(FATAL_ERROR "${package}: header ${arg_HEADER} not found; run scripts/install-deps "
      "or put the ROS 2 prefix on CMAKE_PREFIX_PATH")
  endif()
  if(arg_HEADER_ONLY)
    add_library("${target}" INTERFACE IMPORTED GLOBAL)
  else()
    find_library(${package}_LIBRARY NAMES "${package}"
      HINTS "${BRENQUIL_DEPS_PREFIX}/lib/${CMAKE_LIBRARY_ARCHITECTURE}" "${BRENQUIL_DEPS_PREFIX}/lib")
    if(NOT ${package}_LIBRARY)
      message(FATAL_ERROR "${package}: library not found; run scripts/install-deps "
        "or put the ROS 2 prefix on CMAKE_PREFIX_PATH")
    endif()
    add_library("${target}" UNKNOWN IMPORTED GLOBAL)
    set_target_properties("${target}" PROPERTIES IMPORTED_LOCATION "${${package}_LIBRARY}")
  endif()
  set_target_properties("${target}" PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${package}_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${arg_DEPENDS}")
endfunction()

brenquil_import_dependency(rcutils HEADER rcutils/allocator.h)
brenquil_import_dependency(rosidl_typesupport_interface
  HEADER rosidl_typesupport_interface/macros.h HEADER_ONLY)
brenquil_import_dependency(rosidl_runtime_c
  HEADER rosidl_runtime_c/primitives_sequence_functions.h
  DEPENDS rcutils::rcutils rosidl_typesupport_interface::rosidl_typesupport_interface)
brenquil_import_dependency(rosidl_typesupport_introspection_c
  HEADER rosidl_typesupport_introspection_c/message_introspection.h
  DEPENDS rosidl_runtime_c::rosidl_runtime_c)
