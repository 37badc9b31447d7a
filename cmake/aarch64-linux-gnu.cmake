# Cross build for 64-bit Arm Linux with Debian's aarch64-linux-gnu toolchain.
#
# The arm64 dependencies (rcutils, rosidl_runtime_c, the introspection headers and archive, and
# GoogleTest) live in the project-local prefix .deps/aarch64-linux-gnu/usr that
# scripts/install-deps-aarch64 fills; the arm64 C and C++ runtime comes with the cross toolchain
# under /usr/aarch64-linux-gnu. Executables run under qemu-aarch64, so ctest and test discovery
# work unchanged.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(_brenquil_triplet aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${_brenquil_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${_brenquil_triplet}-g++)

# Debian's compiler makes atomics out-of-line calls into libgcc by default, whose helpers bring a
# constructor that probes the CPU through getauxval when the library loads. The libraries run
# nothing at load, so their atomics are inline load/store-exclusive loops (any ARMv8-A core).
set(CMAKE_C_FLAGS_INIT "-mno-outline-atomics")
set(CMAKE_CXX_FLAGS_INIT "-mno-outline-atomics")

# The ABI checks read these; name the target's binutils rather than trusting the lookup.
foreach(_brenquil_tool IN ITEMS ar ranlib nm objdump readelf strip objcopy)
  string(TOUPPER "${_brenquil_tool}" _brenquil_var)
  find_program(CMAKE_${_brenquil_var} ${_brenquil_triplet}-${_brenquil_tool})
endforeach()

get_filename_component(_brenquil_deps_root "${CMAKE_CURRENT_LIST_DIR}/../.deps/${_brenquil_triplet}"
  ABSOLUTE)
set(_brenquil_target_libc /usr/${_brenquil_triplet})

# Search only the arm64 roots for headers, libraries and CMake packages, and only the host for
# programs. The deps root holds a usr/ tree, so <root>/usr/include and
# <root>/usr/lib/aarch64-linux-gnu are searched as on a native Debian system.
set(CMAKE_FIND_ROOT_PATH "${_brenquil_deps_root}" "${_brenquil_target_libc}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A native toolchain searches /usr/include/<multiarch> and /usr/lib/<multiarch> by itself: Debian
# puts the architecture's own headers there (fastcdr's config.h), a bare -l<name> resolves there,
# and so do the needed libraries of the libraries linked. Give the cross toolchain the same
# places in the prefix.
set(_brenquil_deps_libdir "${_brenquil_deps_root}/usr/lib/${_brenquil_triplet}")
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${_brenquil_deps_root}/usr/include/${_brenquil_triplet}")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES
  "${_brenquil_deps_root}/usr/include/${_brenquil_triplet}")
foreach(_brenquil_kind IN ITEMS EXE SHARED MODULE)
  set(CMAKE_${_brenquil_kind}_LINKER_FLAGS_INIT
    "-L${_brenquil_deps_libdir} -Wl,-rpath-link,${_brenquil_deps_libdir}")
endforeach()

# The loader and libc come from the toolchain's prefix; the dependency libraries are found through
# LD_LIBRARY_PATH inside the emulated process, since the loader knows nothing of the deps prefix.
# The toolchain's own lib/ comes first there: where arm64 packages are installed beside the host's
# (scripts/install-deps-aarch64 does so for dpkg-shlibdeps), the loader's default search would find
# the system's /lib/aarch64-linux-gnu/libc.so.6 of another glibc release than the toolchain's
# loader, and the pair hangs in the first pthread_create.
find_program(_brenquil_qemu qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
  "${_brenquil_qemu}"
  -L "${_brenquil_target_libc}"
  -E "LD_LIBRARY_PATH=${_brenquil_target_libc}/lib:${_brenquil_deps_libdir}")
