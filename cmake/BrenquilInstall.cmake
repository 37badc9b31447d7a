# Install tree in the ROS 2 Humble layout, and the CMake package consumers find it by:
#
#   include/brenquil_interfaces/brenquil_interfaces/{srv,srv/detail,msg}/*.h
#   lib/libbrenquil_interfaces__rosidl_{generator_c,typesupport_introspection_c}.so
#   share/brenquil_interfaces/{package.xml,srv/SlaveControl.srv,cmake/}
#   share/ament_index/resource_index/{packages,rosidl_interfaces}/brenquil_interfaces
#
# Humble keeps libraries in lib/ whatever the platform's multiarch directory, so the library
# directory is fixed here rather than taken from GNUInstallDirs.
include_guard(GLOBAL)
include(CMakePackageConfigHelpers)

# colcon and rosdep read the version from package.xml, CMake consumers from the version file.
file(READ "${PROJECT_SOURCE_DIR}/package.xml" brenquil_manifest)
string(REGEX MATCH "<version>([^<]*)</version>" brenquil_manifest_version "${brenquil_manifest}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "package.xml gives version '${CMAKE_MATCH_1}', the project ${PROJECT_VERSION}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/package.xml")

set(BRENQUIL_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/${PROJECT_NAME}")
set(BRENQUIL_INSTALL_SHAREDIR "share/${PROJECT_NAME}")
set(BRENQUIL_INSTALL_CMAKEDIR "${BRENQUIL_INSTALL_SHAREDIR}/cmake")

# The introspection library needs the message library beside it. A ROS 2 environment puts lib/
# on the loader's path, but a program that links only the introspection library and runs against
# a plain install prefix would not find it; $ORIGIN keeps the two together wherever installed.
set_target_properties(brenquil_interfaces__rosidl_typesupport_introspection_c PROPERTIES
  INSTALL_RPATH "$ORIGIN")

install(TARGETS
    brenquil_interfaces__rosidl_generator_c
    brenquil_interfaces__rosidl_typesupport_introspection_c
  EXPORT brenquil_interfacesTargets
  LIBRARY DESTINATION lib
  ARCHIVE DESTINATION lib
  RUNTIME DESTINATION bin)

# Both libraries' headers share one include root, as every interface package's do.
install(
  DIRECTORY
    "${PROJECT_SOURCE_DIR}/rosidl_generator_c/${PROJECT_NAME}"
    "${PROJECT_SOURCE_DIR}/introspection/${PROJECT_NAME}"
  DESTINATION "${BRENQUIL_INSTALL_INCLUDEDIR}"
  FILES_MATCHING PATTERN "*.h")

install(FILES "${PROJECT_SOURCE_DIR}/srv/SlaveControl.srv" DESTINATION "${BRENQUIL_INSTALL_SHAREDIR}/srv")
install(FILES "${PROJECT_SOURCE_DIR}/package.xml" DESTINATION "${BRENQUIL_INSTALL_SHAREDIR}")

# `ros2 pkg list` finds packages by the empty marker; `ros2 interface list` reads the interface
# files named in the rosidl_interfaces resource.
set(brenquil_ament_index "${PROJECT_BINARY_DIR}/ament_index/resource_index")
file(WRITE "${brenquil_ament_index}/packages/${PROJECT_NAME}" "")
file(WRITE "${brenquil_ament_index}/rosidl_interfaces/${PROJECT_NAME}" "srv/SlaveControl.srv\n")
install(DIRECTORY "${brenquil_ament_index}" DESTINATION share/ament_index)

install(EXPORT brenquil_interfacesTargets
  NAMESPACE brenquil_interfaces::
  DESTINATION "${BRENQUIL_INSTALL_CMAKEDIR}")

# The dependencies are found the same way for consumers as for this build, from the locations
# this build found them at: the introspection headers and archive may sit in the source tree's
# .deps prefix, which no consumer would search.
set(BRENQUIL_RECORDED_DEPENDENCY_LOCATIONS "")
foreach(var IN ITEMS
    rcutils_INCLUDE_DIR rcutils_LIBRARY
    rosidl_typesupport_interface_INCLUDE_DIR
    rosidl_runtime_c_INCLUDE_DIR rosidl_runtime_c_LIBRARY
    rosidl_typesupport_introspection_c_INCLUDE_DIR rosidl_typesupport_introspection_c_LIBRARY)
  if(${var})
    get_filename_component(location "${${var}}" ABSOLUTE)
    string(APPEND BRENQUIL_RECORDED_DEPENDENCY_LOCATIONS "  ${var} \"${location}\"\n")
  endif()
endforeach()

configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/${PROJECT_NAME}Config.cmake.in"
  "${PROJECT_BINARY_DIR}/${PROJECT_NAME}Config.cmake"
  INSTALL_DESTINATION "${BRENQUIL_INSTALL_CMAKEDIR}"
  PATH_VARS BRENQUIL_INSTALL_INCLUDEDIR)
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/${PROJECT_NAME}ConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES
    "${PROJECT_BINARY_DIR}/${PROJECT_NAME}Config.cmake"
    "${PROJECT_BINARY_DIR}/${PROJECT_NAME}ConfigVersion.cmake"
    "${PROJECT_SOURCE_DIR}/cmake/BrenquilDependencies.cmake"
  DESTINATION "${BRENQUIL_INSTALL_CMAKEDIR}")
