#!/usr/bin/env bash
# Packages the device's build for an image builder:
#   scripts/package.sh --arch armhf|arm64|amd64 [--no-build]
# writes into dist/
#   hallorn_<version>_<arch>.deb         the three stripped programs in /usr/bin,
#                                        a systemd unit, the device notes;
#                                        Depends: computed from the programs
#   hallorn_<version>_<arch>.tar.gz      the same tree, for images without dpkg
#   hallorn-dbgsym_<version>_<arch>.deb  the debug information, by build id
# and checks both packages with lintian (errors fail; warnings are printed).
# The version comes from the repository: the last tag vX.Y.Z (0.0.0 without
# one), the number of commits since it and the commit that -version prints.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=""
build=1
while (($#)); do
  case $1 in
    --arch) arch=${2:?--arch needs armhf, arm64 or amd64}; shift 2 ;;
    --no-build) build=0; shift ;;
    *) echo "usage: $0 --arch armhf|arm64|amd64 [--no-build]" >&2; exit 2 ;;
  esac
done
[[ -n $arch ]] || { echo "usage: $0 --arch armhf|arm64|amd64 [--no-build]" >&2; exit 2; }
((build)) && bash scripts/build.sh --arch "$arch"

bin="build-$arch/bin"
native=$(dpkg --print-architecture)
case $arch in
  "$native") run=() ; triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH) ; objcopy=objcopy ;;
  armhf) run=(qemu-arm-static) ; triplet=arm-linux-gnueabihf ;;
  arm64) run=(qemu-aarch64-static) ; triplet=aarch64-linux-gnu ;;
  *) echo "package: unknown architecture $arch" >&2; exit 2 ;;
esac
objcopy=${objcopy:-$triplet-objcopy}

commit=$(git rev-parse --short HEAD)
if described=$(git describe --tags --match 'v[0-9]*' --long 2>/dev/null); then
  base=${described%-*-g*}; base=${base#v}
  rest=${described%-g*}; since=${rest##*-}
else
  base=0.0.0
  since=$(git rev-list --count HEAD)
fi
version="$base+$since.g$commit"

# The programs must be the ones of this commit.
printed=$("${run[@]}" "$bin/hallorn" -version)
[[ $printed == "gitCommitCode: $commit,"* ]] || {
  echo "package: $bin/hallorn prints \"$printed\", not commit $commit; build it again" >&2
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/hallorn"
dbg="$work/hallorn-dbgsym"
install -d "$root/usr/bin" "$root/lib/systemd/system" "$root/usr/share/doc/hallorn" \
  "$root/DEBIAN" "$dbg/DEBIAN"
for p in hallorn inival ipannounce; do
  install -m 0755 "$bin/$p" "$root/usr/bin/$p"
  id=$(readelf -n "$bin/$p" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
  [[ -n $id ]] || { echo "package: $p has no build id" >&2; exit 1; }
  install -d "$dbg/usr/lib/debug/.build-id/${id:0:2}"
  # Uncompressed inside: xz packs plain debug sections a third smaller.
  "$objcopy" --decompress-debug-sections "$bin/$p.debug" \
    "$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  chmod 0644 "$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
done
install -m 0644 packaging/hallorn.service "$root/lib/systemd/system/hallorn.service"
install -m 0644 packaging/copyright "$root/usr/share/doc/hallorn/copyright"
# The README's device notes: its section "On the device".
awk '/^## On the device/{on=1} on && /^## / && !/^## On the device/{exit} on' README.md \
  > "$root/usr/share/doc/hallorn/README.device"
[[ -s $root/usr/share/doc/hallorn/README.device ]] || { echo "package: README has no device notes" >&2; exit 1; }
date_r=$(git log -1 --format=%aD)
{
  echo "hallorn ($version) unstable; urgency=medium"
  echo
  git log -1 --format='  * %s' | fold -s -w 78 | sed '2,$s/^/    /'
  echo
  echo " -- hallorn developers <dev@hallorn.invalid>  $date_r"
} | gzip -9n > "$root/usr/share/doc/hallorn/changelog.gz"
install -d "$dbg/usr/share/doc"
ln -s hallorn "$dbg/usr/share/doc/hallorn-dbgsym"

# Depends: from the libraries the programs link, as Debian records them.
mkdir -p "$work/src/debian"
printf 'Source: hallorn\n\nPackage: hallorn\nArchitecture: any\n' > "$work/src/debian/control"
depends=$(cd "$work/src" && DEB_HOST_ARCH=$arch DEB_HOST_MULTIARCH=$triplet \
  dpkg-shlibdeps -O -e"$root/usr/bin/hallorn" -e"$root/usr/bin/inival" \
  -e"$root/usr/bin/ipannounce" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[[ -n $depends ]] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

size() { du -k -s --exclude=DEBIAN "$1" | cut -f1; }
cat > "$root/DEBIAN/control" <<CONTROL
Package: hallorn
Version: $version
Architecture: $arch
Maintainer: hallorn developers <dev@hallorn.invalid>
Installed-Size: $(size "$root")
Depends: $depends
Recommends: redis-server, libespeak-ng1
Section: net
Priority: optional
Homepage: https://hallorn.invalid/
Description: management service of a networked SIP loudspeaker
 hallorn is what installers, integrators and the device's own processes talk
 to: a JSON API over HTTP and HTTPS with a token login, the embedded web
 front end, an ONVIF reverse proxy, volume arbitration over Redis, the
 broadcast-channel volume listener and the serial screen driver. The package
 also holds inival, which reads and writes one key of an INI file, and
 ipannounce, which speaks the device's IP address.
CONTROL
cat > "$dbg/DEBIAN/control" <<CONTROL
Package: hallorn-dbgsym
Source: hallorn
Version: $version
Architecture: $arch
Maintainer: hallorn developers <dev@hallorn.invalid>
Installed-Size: $(size "$dbg")
Depends: hallorn (= $version)
Section: debug
Priority: optional
Description: debug symbols for hallorn
 The debug information of hallorn, inival and ipannounce, found by the
 build id of each program.
Build-Ids: $(cd "$dbg/usr/lib/debug/.build-id" && ls */*.debug | sed 's,/,,; s,\.debug$,,' | tr '\n' ' ' | sed 's/ $//')
Auto-Built-Package: debug-symbols
CONTROL
for tree in "$root" "$dbg"; do
  (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0r md5sum > DEBIAN/md5sums)
done

mkdir -p dist
deb="dist/hallorn_${version}_$arch.deb"
dbgdeb="dist/hallorn-dbgsym_${version}_$arch.deb"
tarball="dist/hallorn_${version}_$arch.tar.gz"
rm -f dist/hallorn_*_"$arch".* dist/hallorn-dbgsym_*_"$arch".deb
export SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
dpkg-deb --root-owner-group -Zxz --build "$dbg" "$dbgdeb" >/dev/null
tar -C "$root" --exclude=./DEBIAN --sort=name --owner=0 --group=0 --numeric-owner \
  --mtime="@$SOURCE_DATE_EPOCH" -czf "$tarball" .

echo "package: lintian"
# (lintian warns when run as root, as CI does; that line is dropped)
lintian --fail-on error --suppress-tags-from-file packaging/lintian-kept \
  "$deb" "$dbgdeb" 2> >(grep -v "running with root privileges" >&2)
ls -l "$deb" "$dbgdeb" "$tarball" | awk '{print $5, $9}'
echo "Depends: $depends"
