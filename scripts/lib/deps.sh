# shellcheck shell=bash disable=SC2154  # root is the sourcing script's, as said below
# Shared steps of the install scripts: apt-get installs of what is missing, and the unpacking of
# the introspection headers and archive. Sourced; expects `root` to name the repository root.

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

missing_packages() {
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      printf '%s\n' "$package"
    fi
  done
}

# A refresh made by the calling install script holds for the scripts it runs.
apt_updated="${BRENQUIL_APT_UPDATED:-0}"
apt_update_once() {
  if [ "$apt_updated" -eq 0 ]; then
    echo "install-deps: refreshing the package lists"
    "${sudo_cmd[@]}" apt-get update -qq
    apt_updated=1
    export BRENQUIL_APT_UPDATED=1
  fi
}

install_packages() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  if [ "${#missing[@]}" -gt 0 ]; then
    apt_update_once
    echo "install-deps: installing ${missing[*]}"
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# The introspection package also carries code-writing tools and templates, so it is never
# installed: only its C headers and static archive are taken out of the downloaded archive.
# $1: Debian architecture (amd64, arm64); $2: its multiarch triplet.
unpack_introspection() {
  local debarch="$1" multiarch="$2"
  local prefix="$root/.deps/$multiarch"
  local stamp="$prefix/.introspection-3.3.1"
  [ -f "$stamp" ] && return 0
  apt_update_once
  echo "install-deps: unpacking the $debarch introspection headers and archive" \
    "into .deps/$multiarch"
  local work
  work="$(mktemp -d)"
  (cd "$work" &&
    apt-get download -qq "librosidl-typesupport-introspection-c-cpp-dev:$debarch" 2>/dev/null)
  mkdir -p "$prefix"
  dpkg-deb --fsys-tarfile "$work"/librosidl-typesupport-introspection-c-cpp-dev_*.deb |
    tar -x -C "$prefix" \
      ./usr/include/rosidl_typesupport_introspection_c/ \
      "./usr/lib/$multiarch/librosidl_typesupport_introspection_c.a"
  rm -rf "$work"
  touch "$stamp"
}

# Downloads Debian's builds of packages for another architecture and unpacks them whole into a
# prefix, without installing them: dpkg never learns of them, so nothing on the host changes.
# $1: Debian architecture; $2: the prefix (its usr/ tree mirrors the system's); the rest: packages,
# a name with an architecture of its own (name:all) kept as it is.
unpack_packages() {
  local debarch="$1" prefix="$2"
  shift 2
  local stamp="$prefix/.packages-$debarch"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$*" ]; then
    return 0
  fi
  apt_update_once
  echo "install-deps: unpacking the $debarch builds of $* into ${prefix#"$root/"}"
  local work deb package
  local wanted=()
  for package in "$@"; do
    case "$package" in
      *:*) wanted+=("$package") ;;
      *) wanted+=("$package:$debarch") ;;
    esac
  done
  work="$(mktemp -d)"
  # A private temporary folder is out of reach of apt's sandbox user; download as ourselves.
  (cd "$work" && apt-get download -qq -o APT::Sandbox::User="$(id -un)" "${wanted[@]}")
  mkdir -p "$prefix"
  for deb in "$work"/*.deb; do
    dpkg-deb -x "$deb" "$prefix"
  done
  rm -rf "$work"
  printf '%s' "$*" >"$stamp"
}
