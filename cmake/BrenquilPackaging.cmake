# Debian package of the install tree: `cpack -G DEB` in a build directory gives
# brenquil-interfaces_<version>_<arch>.deb for that build's target architecture.
include_guard(GLOBAL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brenquil-interfaces)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "brenquil")
set(CPACK_PACKAGE_CONTACT "brenquil_interfaces maintainers <maintainers@brenquil.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "SlaveControl service interface for ROS 2 Humble: C messages and introspection type support")
set(CPACK_PACKAGE_DESCRIPTION
  "The request and response records of the SlaveControl service with their lifecycle functions, \
and the introspection type support through which generic middleware handles them, as the C-ABI \
shared libraries libbrenquil_interfaces__rosidl_generator_c.so and \
libbrenquil_interfaces__rosidl_typesupport_introspection_c.so, with their headers and CMake \
package.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# dpkg-shlibdeps only knows libraries that dpkg installed, and the arm64 dependencies of a cross
# build are unpacked, not installed; so the runtime packages are named here, at the versions the
# libraries are built against. Building against the headers also needs the runtime's headers, and
# the CMake package looks for the introspection headers and archive too; their package also
# carries the code generators, which nobody using prebuilt interfaces needs, so it is only
# suggested.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, librcutils1d (>= 6.0.1), librosidl-runtime-c0d (>= 3.3.1)")
if(TARGET brenquil_interfaces_inspect)
  # The inspector is C++ and reads YAML and CDR, unlike the two libraries.
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS
    ", libstdc++6 (>= 12), libgcc-s1, libyaml-cpp0.7, libfastcdr1 (>= 1.0.26)")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "librcutils-dev (>= 6.0.1), librosidl-runtime-c-cpp-dev (>= 3.3.1)")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "librosidl-typesupport-introspection-c-cpp-dev (>= 3.3.1)")

# Without this the package would carry the architecture of the machine running cpack.
if(CMAKE_CROSSCOMPILING)
  set(_brenquil_deb_arch_aarch64 arm64)
  set(_brenquil_deb_arch_arm64 arm64)
  set(_brenquil_deb_arch_x86_64 amd64)
  set(_brenquil_deb_arch_AMD64 amd64)
  if(NOT DEFINED _brenquil_deb_arch_${CMAKE_SYSTEM_PROCESSOR})
    message(FATAL_ERROR "No Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${_brenquil_deb_arch_${CMAKE_SYSTEM_PROCESSOR}}")
endif()

# The sonames carry no version, so CPack writes no shlibs file and no ldconfig trigger of its own.
set(_brenquil_deb_triggers "${CMAKE_CURRENT_BINARY_DIR}/deb/triggers")
file(CONFIGURE OUTPUT "${_brenquil_deb_triggers}" CONTENT "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_brenquil_deb_triggers}")

include(CPack)
