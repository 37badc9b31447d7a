# Debian packages of the install tree, one per install component (scripts/package builds them):
#
#   libbrenquil-interfaces        runtime: the shared libraries in /usr/lib/<multiarch>
#                                 (Multi-Arch: same, so architectures install side by side)
#   libbrenquil-interfaces-dev    headers, the CMake package, package.xml, the .srv file, the
#                                 ament index markers
#   brenquil-interfaces-tools     the inspector and the DDS tool, with their manual pages
#
# Configure with -DBRENQUIL_DEBIAN_PACKAGES=ON -DCMAKE_INSTALL_PREFIX=/usr
# -DCMAKE_INSTALL_LIBDIR=lib/<multiarch>; `cpack -G DEB` in that build then writes the packages.
# Dependencies on other packages are computed by dpkg-shlibdeps from the binaries; for a cross
# build dpkg must know the target architecture's libraries, which scripts/install-deps-aarch64
# installs through multiarch. This CPack writes no Multi-Arch field, and calls ldconfig from
# maintainer scripts where the trigger below does the job: scripts/package finishes the control
# data from the Multi-Arch values set here (CPACK_DEBIAN_<COMPONENT>_PACKAGE_MULTIARCH), written
# to deb/multiarch.
include_guard(GLOBAL)

option(BRENQUIL_DEBIAN_PACKAGES "Install the Debian documentation files with each component" OFF)

set(brenquil_deb_runtime libbrenquil-interfaces)
set(brenquil_deb_dev libbrenquil-interfaces-dev)
set(brenquil_deb_tools brenquil-interfaces-tools)

# What the README points a user to, with the development files: the loopback configurations of
# both middlewares (examples to start from), the README and the DDS example program. A Debian
# package keeps its documentation in its own doc directory.
if(BRENQUIL_DEBIAN_PACKAGES)
  set(brenquil_doc_dir "${CMAKE_INSTALL_DATAROOTDIR}/doc/${brenquil_deb_dev}")
else()
  set(brenquil_doc_dir "${CMAKE_INSTALL_DOCDIR}")
endif()
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${brenquil_doc_dir}" COMPONENT dev)
if(TARGET brenquil_interfaces__dds)
  install(FILES "${PROJECT_SOURCE_DIR}/dds/config/cyclonedds.xml"
      "${PROJECT_SOURCE_DIR}/dds/config/fastdds.xml"
    DESTINATION "share/${PROJECT_NAME}/dds" COMPONENT dev)
  install(FILES "${PROJECT_SOURCE_DIR}/examples/slave_control_dds_example.c"
    DESTINATION "${brenquil_doc_dir}/examples" COMPONENT dev)
endif()

# The man pages go with the tools in every install, compressed as Debian wants them.
set(brenquil_man_pages "")
foreach(tool IN ITEMS brenquil_interfaces_inspect brenquil_interfaces_dds)
  if(TARGET ${tool} AND EXISTS "${PROJECT_SOURCE_DIR}/tools/man/${tool}.1")
    set(page "${PROJECT_BINARY_DIR}/man/${tool}.1.gz")
    add_custom_command(OUTPUT "${page}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${PROJECT_BINARY_DIR}/man"
      COMMAND gzip -9n -c "${PROJECT_SOURCE_DIR}/tools/man/${tool}.1" > "${page}"
      DEPENDS "${PROJECT_SOURCE_DIR}/tools/man/${tool}.1"
      VERBATIM)
    list(APPEND brenquil_man_pages "${page}")
  endif()
endforeach()
if(brenquil_man_pages)
  add_custom_target(brenquil_man_pages ALL DEPENDS ${brenquil_man_pages})
  install(FILES ${brenquil_man_pages} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT tools)
endif()

get_cmake_property(brenquil_components COMPONENTS)
if(BRENQUIL_DEBIAN_PACKAGES)
  # Each package carries the copyright and the changelog in its own doc directory. The packages
  # are made here, by the project itself, so they are native: the changelog is changelog.gz.
  set(brenquil_deb_changelog "${PROJECT_BINARY_DIR}/deb/changelog.gz")
  add_custom_command(OUTPUT "${brenquil_deb_changelog}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${PROJECT_BINARY_DIR}/deb"
    COMMAND gzip -9n -c "${PROJECT_SOURCE_DIR}/debian/changelog" > "${brenquil_deb_changelog}"
    DEPENDS "${PROJECT_SOURCE_DIR}/debian/changelog"
    VERBATIM)
  add_custom_target(brenquil_deb_changelog ALL DEPENDS "${brenquil_deb_changelog}")
  foreach(component IN ITEMS runtime dev tools)
    set(package "${brenquil_deb_${component}}")
    install(FILES "${PROJECT_SOURCE_DIR}/debian/copyright" "${brenquil_deb_changelog}"
      DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}" COMPONENT ${component})
    if(EXISTS "${PROJECT_SOURCE_DIR}/debian/${package}.lintian-overrides")
      install(FILES "${PROJECT_SOURCE_DIR}/debian/${package}.lintian-overrides"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
        RENAME "${package}" COMPONENT ${component})
    endif()
  endforeach()
endif()

# The Debian changelog's first entry is this version.
file(STRINGS "${PROJECT_SOURCE_DIR}/debian/changelog" brenquil_deb_head LIMIT_COUNT 1)
if(NOT brenquil_deb_head MATCHES "^brenquil-interfaces \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "debian/changelog starts with '${brenquil_deb_head}', not version "
    "${PROJECT_VERSION}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/debian/changelog")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brenquil-interfaces)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Brenquil")
set(CPACK_PACKAGE_CONTACT "Brenquil maintainers <maintainers@brenquil.dev>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENTS_ALL runtime dev)
if(tools IN_LIST brenquil_components)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${brenquil_deb_runtime}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_MULTIARCH same)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "SlaveControl service interface of ROS 2 Humble (shared libraries)
The request and response records of the SlaveControl service with their
lifecycle functions, the introspection type support through which generic
middleware handles them, and the library that calls and serves SlaveControl
over Cyclone DDS or Fast DDS.")
# The sonames carry no version, so no shlibs file is written; the loader's cache still has to
# learn of the libraries.
set(brenquil_deb_triggers "${PROJECT_BINARY_DIR}/deb/triggers")
file(CONFIGURE OUTPUT "${brenquil_deb_triggers}" CONTENT "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${brenquil_deb_triggers}")

# A consumer's build needs the dependencies' headers and the introspection archive as well.
set(CPACK_DEBIAN_DEV_PACKAGE_NAME "${brenquil_deb_dev}")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "librcutils-dev, librosidl-runtime-c-cpp-dev, librosidl-typesupport-introspection-c-cpp-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "SlaveControl service interface of ROS 2 Humble (development files)
C headers of the SlaveControl records, their functions, the introspection
type support and the DDS library, with the CMake package, package.xml, the
service definition and the ament index markers, in the layout of a ROS 2
interface package.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME "${brenquil_deb_tools}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_MULTIARCH foreign)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "SlaveControl service interface of ROS 2 Humble (command-line tools)
brenquil_interfaces_inspect shows the service definition and encodes and
decodes its messages through the introspection type support;
brenquil_interfaces_dds calls and serves SlaveControl over DDS and manages
ROS 2 security keystores.")

# Without this the packages would carry the architecture of the machine running cpack.
if(CMAKE_CROSSCOMPILING)
  set(brenquil_deb_arch_aarch64 arm64)
  set(brenquil_deb_arch_arm64 arm64)
  set(brenquil_deb_arch_x86_64 amd64)
  set(brenquil_deb_arch_AMD64 amd64)
  if(NOT DEFINED brenquil_deb_arch_${CMAKE_SYSTEM_PROCESSOR})
    message(FATAL_ERROR "No Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${brenquil_deb_arch_${CMAKE_SYSTEM_PROCESSOR}}")
endif()

# package name and Multi-Arch value per line, for scripts/package
set(brenquil_deb_multiarch "")
foreach(component IN ITEMS RUNTIME DEV TOOLS)
  if(DEFINED CPACK_DEBIAN_${component}_PACKAGE_MULTIARCH)
    string(APPEND brenquil_deb_multiarch
      "${CPACK_DEBIAN_${component}_PACKAGE_NAME} ${CPACK_DEBIAN_${component}_PACKAGE_MULTIARCH}\n")
  endif()
endforeach()
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/deb/multiarch" CONTENT "${brenquil_deb_multiarch}")

include(CPack)
