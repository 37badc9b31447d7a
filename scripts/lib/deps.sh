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

apt_updated=0
apt_update_once() {
  if [ "$apt_updated" -eq 0 ]; then
    echo "install-deps: refreshing the package lists"
    "${sudo_cmd[@]}" apt-get update -qq
    apt_updated=1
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
  echo "install-deps: unpacking the $debarch introspection headers and archive into .deps/$multiarch"
  local work
  work="$(mktemp -d)"
  (cd "$work" && apt-get download -qq "librosidl-typesupport-introspection-c-cpp-dev:$debarch" 2>/dev/null)
  mkdir -p "$prefix"
  dpkg-deb --fsys-tarfile "$work"/librosidl-typesupport-introspection-c-cpp-dev_*.deb |
    tar -x -C "$prefix" \
      ./usr/include/rosidl_typesupport_introspection_c/ \
      "./usr/lib/$multiarch/librosidl_typesupport_introspection_c.a"
  rm -rf "$work"
  touch "$stamp"
}
