#!/usr/bin/env bash
# Builds the container image of the game server, with no registry: mmdebstrap makes the Debian base from the
# machine's own Debian release (the one the binary was built on), holding only the packages of the libraries
# the binary links, and podman builds the image on it from Containerfile.
#   deploy/container/build.sh [--binary FILE] [--tag NAME] [--work DIR]
# FILE defaults to build/maze-server (make build), NAME to localhost/maze-server:<version>, DIR (the base's
# tarball and the build's folder, kept for the next build) to build/container. PODMAN_OPTS, if set, goes
# before every podman command (--root and --storage-driver of a storage of one's own, say).
set -euo pipefail
cd "$(dirname "$0")/../.."
usage() { echo "usage: deploy/container/build.sh [--binary FILE] [--tag NAME] [--work DIR]" >&2; exit 2; }
binary=build/maze-server tag= work=build/container
while [ $# -gt 0 ]; do
  case $1 in
    --binary|--tag|--work)
      [ $# -ge 2 ] || { echo "build.sh: $1 needs a value" >&2; usage; }
      case $1 in --binary) binary=$2 ;; --tag) tag=$2 ;; --work) work=$2 ;; esac
      shift 2 ;;
    *) echo "build.sh: unknown argument '$1'" >&2; usage ;;
  esac
done
[ -x "$binary" ] || { echo "build.sh: $binary is not an executable; run make build first" >&2; exit 1; }
for tool in mmdebstrap podman dpkg-query; do
  command -v "$tool" >/dev/null || { echo "build.sh: $tool is not installed (apt-get install mmdebstrap podman)" >&2; exit 1; }
done
# shellcheck disable=SC2086
pod() { podman ${PODMAN_OPTS:-} "$@"; }
version=$("$binary" --version | awk '{print $2}')
tag=${tag:-localhost/maze-server:$version}
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$suite" ] || { echo "build.sh: no VERSION_CODENAME in /etc/os-release: not a Debian release mmdebstrap knows" >&2; exit 1; }

# The packages that hold the libraries the binary links (its ld.so among them), as this machine has them.
packages=()
while read -r lib; do
  real=$(readlink -f "$lib")
  owner=$(dpkg-query -S "$real" 2>/dev/null || dpkg-query -S "${real#/usr}" 2>/dev/null || true)
  [ -n "$owner" ] || { echo "build.sh: no Debian package holds $lib" >&2; exit 1; }
  packages+=("${owner%%:*}")
done < <(ldd "$binary" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}')
list=$(printf '%s\n' "${packages[@]}" | sort -u | paste -sd, -)

mkdir -p "$work"
# The base is made again only when the packages change.
base=$work/base-$suite-$(printf %s "$list" | sha256sum | cut -c1-12).tar
if [ ! -s "$base" ]; then
  echo "build.sh: making the $suite base with $list"
  mmdebstrap --quiet --variant=extract --include="$list" "$suite" "$work/making.tar"
  mv "$work/making.tar" "$base"
fi
base_tag=localhost/maze-base:$suite-$(basename "$base" .tar | rev | cut -d- -f1 | rev)
pod image exists "$base_tag" || pod import --quiet "$base" "$base_tag" >/dev/null

context=$work/context
rm -rf "$context"
mkdir -p "$context"
cp "$binary" "$context/maze-server"
pod build --quiet --pull=never --build-arg "BASE=$base_tag" -f deploy/container/Containerfile -t "$tag" "$context" >/dev/null
echo "build.sh: built $tag"
