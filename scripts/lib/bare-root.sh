# shellcheck shell=bash disable=SC2154  # root and sudo_cmd are the sourcing script's, as said below
# A bare Debian 12 root (debootstrap --variant=minbase) to try the packages on a machine that did
# not build them. Made once and kept as a tarball under build/pkg-cache, keyed by the suite, the
# mirror, the day and the packages added to it; every user unpacks a fresh copy of its own.
# Sourced; expects `root` to name the repository root and `sudo_cmd` (scripts/lib/deps.sh).

bare_root_suite=bookworm
# Only what building a consumer needs; everything else comes from the packages' own dependencies.
bare_root_tools=(cmake g++ make)

bare_root_mirror() {
  local mirror=""
  if compgen -G '/etc/apt/sources.list.d/*.sources' >/dev/null; then
    mirror="$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources | tr ' ' '\n' |
      grep -v -- '-security' | head -n 1)"
  fi
  if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
    mirror="$(awk '$1 == "deb" && $0 !~ /security/ { print $2; exit }' /etc/apt/sources.list)"
  fi
  printf '%s\n' "${mirror:-http://deb.debian.org/debian}"
}

# Prints the cached tarball, making it first when this key has none yet.
bare_root_tarball() {
  local mirror key cache tarball work
  mirror="$(bare_root_mirror)"
  key="$(printf '%s\n' "$bare_root_suite" "$mirror" "$(date -u +%F)" "${bare_root_tools[*]}" |
    sha256sum | cut -c1-16)"
  cache="$root/build/pkg-cache/bare-root"
  tarball="$cache/$bare_root_suite-minbase-$key.tar"
  if [ ! -f "$tarball" ]; then
    echo "bare-root: making a $bare_root_suite minbase root from $mirror" \
      "(cached as ${tarball#"$root/"})" >&2
    mkdir -p "$cache"
    work="$(mktemp -d "$cache/make.XXXXXX")"
    "${sudo_cmd[@]}" debootstrap --variant=minbase "$bare_root_suite" "$work/root" "$mirror" \
      >"$work/debootstrap.log" 2>&1 || { cat "$work/debootstrap.log" >&2; return 1; }
    echo "bare-root: adding ${bare_root_tools[*]} to it" >&2
    bare_root_run "$work/root" sh -c \
      'apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@"' \
      sh "${bare_root_tools[@]}" >"$work/tools.log" 2>&1 || { cat "$work/tools.log" >&2; return 1; }
    "${sudo_cmd[@]}" rm -rf "$work/root/var/cache/apt/archives/"*.deb \
      "$work/root/var/lib/apt/lists/"*_Packages
    "${sudo_cmd[@]}" tar -C "$work/root" -cf "$work/root.tar" .
    "${sudo_cmd[@]}" chown "$(id -u):$(id -g)" "$work/root.tar"
    mv "$work/root.tar" "$tarball"
    "${sudo_cmd[@]}" rm -rf "$work"
    # Older days' roots are of no more use.
    find "$cache" -maxdepth 1 -name "$bare_root_suite-minbase-*.tar" \
      ! -name "$(basename "$tarball")" -delete
  fi
  printf '%s\n' "$tarball"
}

# Unpacks a fresh copy of the cached root into $1 (which must not exist yet).
bare_root_unpack() {
  local dir="$1" tarball
  tarball="$(bare_root_tarball)"
  mkdir -p "$dir"
  "${sudo_cmd[@]}" tar -C "$dir" -xf "$tarball"
}

# Runs a command as root inside the root $1, with /proc mounted for it and unmounted after, also
# when the command fails. The host's resolver settings let apt reach the mirror.
bare_root_run() {
  local dir="$1" status=0
  shift
  "${sudo_cmd[@]}" cp /etc/resolv.conf "$dir/etc/resolv.conf"
  "${sudo_cmd[@]}" mount -t proc proc "$dir/proc"
  "${sudo_cmd[@]}" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive chroot "$dir" "$@" || status=$?
  "${sudo_cmd[@]}" umount "$dir/proc" || "${sudo_cmd[@]}" umount -l "$dir/proc"
  return "$status"
}

# Removes a root unpacked by bare_root_unpack, making sure nothing is still mounted in it.
bare_root_remove() {
  local dir="$1"
  [ -d "$dir" ] || return 0
  if mountpoint -q "$dir/proc"; then
    "${sudo_cmd[@]}" umount -l "$dir/proc"
  fi
  "${sudo_cmd[@]}" rm -rf --one-file-system "$dir"
}
