# Minimal Debian roots for the checks that run the program on other systems
# (tools/release_check.sh, tools/fresh_root_check.sh). Sourced, not run.
#
#   root_image SUITE          makes (once) build/roots/SUITE.tar.gz, a
#                             `debootstrap --variant=minbase` root, and prints
#                             its path
#   root_unpack SUITE DIR     unpacks a fresh copy of it into DIR
#   root_mount DIR            mounts /proc, /sys, /dev and /dev/pts in DIR and
#                             gives it an /etc/hosts with localhost and the
#                             host's /etc/resolv.conf
#   root_unmount DIR          undoes root_mount (safe to call twice)
#   root_remove DIR           unmounts and deletes DIR
#
# SUITE is a code name (bookworm, trixie) or "testing". Needs root and
# debootstrap; the mirror is QOR_DEBIAN_MIRROR (default deb.debian.org).

QOR_DEBIAN_MIRROR=${QOR_DEBIAN_MIRROR:-http://deb.debian.org/debian}
QOR_ROOTS_CACHE=${QOR_ROOTS_CACHE:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/roots}

root_image() {
  local suite=$1 image="$QOR_ROOTS_CACHE/$1.tar.gz"
  if [ ! -s "$image" ]; then
    command -v debootstrap >/dev/null || {
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
    }
    mkdir -p "$QOR_ROOTS_CACHE"
    local work="$QOR_ROOTS_CACHE/$suite.work"
    rm -rf "$work"
    # The debootstrap of an older release may lack the script of a newer one:
    # every current release bootstraps like sid.
    local script=/usr/share/debootstrap/scripts/$suite
    [ -e "$script" ] || script=/usr/share/debootstrap/scripts/sid
    debootstrap --variant=minbase "$suite" "$work" "$QOR_DEBIAN_MIRROR" "$script" >"$work.log" 2>&1 || {
      echo "debootstrap of $suite failed; see $work.log" >&2
      return 1
    }
    tar -C "$work" --numeric-owner -czf "$image.tmp" . && mv "$image.tmp" "$image"
    rm -rf "$work" "$work.log"
  fi
  echo "$image"
}

root_unpack() {
  local image
  image=$(root_image "$1") || return 1
  rm -rf "$2" && mkdir -p "$2" && tar -C "$2" --numeric-owner -xzf "$image"
}

root_mount() {
  local dir=$1 point
  for point in proc sys dev dev/pts; do
    mountpoint -q "$dir/$point" && continue
    mkdir -p "$dir/$point"
    case $point in
      proc) mount -t proc proc "$dir/proc" ;;
      sys) mount --rbind /sys "$dir/sys" && mount --make-rslave "$dir/sys" ;;
      dev) mount --bind /dev "$dir/dev" ;;
      dev/pts) mount --bind /dev/pts "$dir/dev/pts" ;;
    esac
  done
  # A minimal root has no localhost entry, and its resolver is the host's.
  grep -qw localhost "$dir/etc/hosts" 2>/dev/null ||
    printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >>"$dir/etc/hosts"
  cp -L /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
}

root_unmount() {
  local dir=$1 point
  for point in dev/pts dev sys proc; do
    mountpoint -q "$dir/$point" && umount -R "$dir/$point"
  done
  return 0
}

root_remove() {
  [ -d "$1" ] || return 0
  root_unmount "$1"
  rm -rf --one-file-system "$1"
}
