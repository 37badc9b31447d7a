# Install tree in the ROS 2 Humble layout, and the CMake package consumers find it by:
#
#   include/brenquil_interfaces/brenquil_interfaces/{srv,srv/detail,msg}/*.h
#   include/brenquil_interfaces/brenquil_interfaces/dds/*.h                 (with the DDS library)
#   lib/libbrenquil_interfaces__rosidl_{generator_c,typesupport_introspection_c}.so
#   lib/libbrenquil_interfaces__dds.so                                       (where it is built)
#   share/brenquil_interfaces/{package.xml,srv/SlaveControl.srv,cmake/}
#   share/ament_index/resource_index/{packages,rosidl_interfaces}/brenquil_interfaces
#
# lib/ is CMAKE_INSTALL_LIBDIR, which defaults to lib/ as in Humble; the Debian packages give
# lib/<multiarch>. Every installed file is relative to the prefix, so the tree can move.
include_guard(GLOBAL)
include(CMakePackageConfigHelpers)

# colcon and rosdep read the version from package.xml, CMake consumers from the version file.
file(READ "${PROJECT_SOURCE_DIR}/package.xml" brenquil_manifest)
string(REGEX MATCH "<version>([^<]*)</version>" brenquil_manifest_version "${brenquil_manifest}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR
    "package.xml gives version '${CMAKE_MATCH_1}', the project ${PROJECT_VERSION}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/package.xml")

set(BRENQUIL_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/${PROJECT_NAME}")
set(BRENQUIL_INSTALL_SHAREDIR "share/${PROJECT_NAME}")
set(BRENQUIL_INSTALL_CMAKEDIR "${BRENQUIL_INSTALL_SHAREDIR}/cmake")

# The introspection and DDS libraries need the message library beside them. A ROS 2 environment
# puts lib/ on the loader's path, but a program that links only one of them and runs against a
# plain install prefix would not find it; $ORIGIN keeps them together wherever installed.
set(brenquil_installed_libraries brenquil_interfaces__rosidl_typesupport_introspection_c)
if(TARGET brenquil_interfaces__dds)
  list(APPEND brenquil_installed_libraries brenquil_interfaces__dds)
endif()
set_target_properties(${brenquil_installed_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")
list(PREPEND brenquil_installed_libraries brenquil_interfaces__rosidl_generator_c)

install(TARGETS ${brenquil_installed_libraries}
  EXPORT brenquil_interfacesTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime)

# Both libraries' headers share one include root, as every interface package's do.
install(
  DIRECTORY
    "${PROJECT_SOURCE_DIR}/rosidl_generator_c/${PROJECT_NAME}"
    "${PROJECT_SOURCE_DIR}/introspection/${PROJECT_NAME}"
  DESTINATION "${BRENQUIL_INSTALL_INCLUDEDIR}"
  COMPONENT dev
  FILES_MATCHING PATTERN "*.h")
if(TARGET brenquil_interfaces__dds)
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/dds/include/${PROJECT_NAME}"
    DESTINATION "${BRENQUIL_INSTALL_INCLUDEDIR}"
    COMPONENT dev
    FILES_MATCHING PATTERN "*.h")
endif()

install(FILES "${PROJECT_SOURCE_DIR}/srv/SlaveControl.srv"
  DESTINATION "${BRENQUIL_INSTALL_SHAREDIR}/srv" COMPONENT dev)
install(FILES "${PROJECT_SOURCE_DIR}/package.xml" DESTINATION "${BRENQUIL_INSTALL_SHAREDIR}"
  COMPONENT dev)

# `ros2 pkg list` finds packages by the empty marker; `ros2 interface list` reads the interface
# files named in the rosidl_interfaces resource.
set(brenquil_ament_index "${PROJECT_BINARY_DIR}/ament_index/resource_index")
file(WRITE "${brenquil_ament_index}/packages/${PROJECT_NAME}" "")
file(WRITE "${brenquil_ament_index}/rosidl_interfaces/${PROJECT_NAME}" "srv/SlaveControl.srv\n")
install(DIRECTORY "${brenquil_ament_index}" DESTINATION share/ament_index COMPONENT dev)

# The environment hooks of an ament package: colcon sources local_setup (through its .dsv), which
# puts the prefix on AMENT_PREFIX_PATH, where ROS 2 tools look for the ament index, and bin/ on
# PATH. The .sh, .bash and .zsh forms serve a shell that sources them without colcon.
set(brenquil_environment "${PROJECT_SOURCE_DIR}/cmake/environment")
configure_file("${brenquil_environment}/local_setup.sh.in"
  "${PROJECT_BINARY_DIR}/environment/local_setup.sh" @ONLY)
install(FILES
    "${PROJECT_BINARY_DIR}/environment/local_setup.sh"
    "${brenquil_environment}/local_setup.bash"
    "${brenquil_environment}/local_setup.zsh"
    "${brenquil_environment}/local_setup.dsv"
  DESTINATION "${BRENQUIL_INSTALL_SHAREDIR}" COMPONENT dev)
install(FILES
    "${brenquil_environment}/ament_prefix_path.sh"
    "${brenquil_environment}/ament_prefix_path.dsv"
    "${brenquil_environment}/path.sh"
    "${brenquil_environment}/path.dsv"
  DESTINATION "${BRENQUIL_INSTALL_SHAREDIR}/environment" COMPONENT dev)

install(EXPORT brenquil_interfacesTargets
  NAMESPACE brenquil_interfaces::
  DESTINATION "${BRENQUIL_INSTALL_CMAKEDIR}"
  COMPONENT dev)

# The exported targets the config announces; the DDS library's only where it was built.
set(BRENQUIL_EXPORTED_TARGETS "")
foreach(library IN LISTS brenquil_installed_libraries)
  string(APPEND BRENQUIL_EXPORTED_TARGETS "\n  brenquil_interfaces::${library}")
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
  DESTINATION "${BRENQUIL_INSTALL_CMAKEDIR}"
  COMPONENT dev)
