#!/usr/bin/env bash
# Builds the Debian packages of a build folder, unpacks them into a scratch root (nothing is
# installed on the machine) and checks that what they hold is where users, the desktop and
# pkg-config look for it, and that it runs from there.
#   package_test.sh BUILD_DIR SOURCE_DIR
set -u
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { # check DESCRIPTION COMMAND...
  local what=$1; shift
  "$@" || fail "$what"
}

echo "== building the packages"
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" "$work"/out/_CPack_Packages/*/*/PreinstallOutput.log >&2 2>/dev/null
  echo "FAIL: cpack" >&2
  exit 1
fi

packages=(libquennet1 libquennet-dev quennet-tools switchbox)
grep -q '^QUENNET_PYTHON:BOOL=ON$' "$build/CMakeCache.txt" && packages+=(python3-quennet)
declare -A deb
for pkg in "${packages[@]}"; do
  mapfile -t found < <(find "$work/out" -maxdepth 1 -name "${pkg}_*.deb")
  if [ ${#found[@]} -ne 1 ]; then
    fail "expected one package $pkg, found ${#found[@]}"
    continue
  fi
  deb[$pkg]=${found[0]}
done
# A file whose install rule names no component would land in a fifth package.
count=$(find "$work/out" -maxdepth 1 -name '*.deb' | wc -l)
[ "$count" -eq ${#packages[@]} ] || fail "expected ${#packages[@]} packages, found $count: $(cd "$work/out" && ls ./*.deb)"
[ ${#deb[@]} -eq ${#packages[@]} ] || { echo "$failures failure(s)" >&2; exit 1; }

echo "== package contents"
for pkg in "${!deb[@]}"; do
  dpkg-deb -c "${deb[$pkg]}" | awk '{ p = $6; sub(/^\./, "", p); print p ($7 ? " " $7 " " $8 : "") }' \
    >"$work/$pkg.list"
  dpkg-deb -x "${deb[$pkg]}" "$root"
done
holds() { # holds PACKAGE REGEX: the package has a file matching REGEX
  grep -Eq "^$2\$" "$work/$1.list" || fail "$1 has no file matching $2"
}
# The library goes to the multiarch folder, the udev rule stays where udev looks.
libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
holds libquennet1     "$libdir/libquennet\.so\.1(\.[0-9.]+)?( -> .*)?"
holds libquennet1     '/usr/lib/udev/rules\.d/60-quennet\.rules'
holds libquennet-dev  "$libdir/libquennet\.so -> libquennet\.so\.1.*"
holds libquennet-dev  '/usr/include/Quennet\.h'
holds libquennet-dev  "$libdir/pkgconfig/quennet\.pc"
holds quennet-tools   '/usr/bin/quennet'
holds quennet-tools   '/usr/share/man/man1/quennet\.1\.gz'
holds quennet-tools   '/usr/lib/systemd/system/quennet-serve\.service'
holds switchbox       '/usr/bin/switchbox'
holds switchbox       '/usr/share/applications/switchbox\.desktop'
holds switchbox       '/usr/share/icons/hicolor/32x32/apps/switchbox\.png'
holds switchbox       '/usr/share/icons/hicolor/scalable/apps/switchbox\.svg'
holds switchbox       '/usr/share/man/man1/switchbox\.1\.gz'
# Nothing lands under the configure prefix or in the build or source folder.
for pkg in "${!deb[@]}"; do
  bad=$(grep -E -e '^/usr/local/' -e "^($build|$source_dir)/" "$work/$pkg.list")
  [ -z "$bad" ] || fail "$pkg holds files in the wrong place: $bad"
done

lib=$(find "$root/usr/lib" -name libquennet.so.1 | head -n 1)
[ -n "$lib" ] || { fail "libquennet.so.1 not unpacked"; echo "$failures failure(s)" >&2; exit 1; }
libpath=$(dirname "$lib")
pcpath=$libpath/pkgconfig

echo "== dependencies"
depends() { dpkg-deb -f "${deb[$1]}" Depends; }
version=$(dpkg-deb -f "${deb[libquennet1]}" Version)
for pkg in libquennet-dev quennet-tools switchbox; do
  depends "$pkg" | grep -Fq "libquennet1 (= $version)" \
    || fail "$pkg does not depend on libquennet1 (= $version): $(depends "$pkg")"
done
for pkg in libquennet1 quennet-tools switchbox; do
  depends "$pkg" | grep -Eq '(^|, )libc6 ' || fail "$pkg has no automatic libc6 dependency: $(depends "$pkg")"
done
depends switchbox | grep -q 'libqt6widgets6' || fail "switchbox does not depend on Qt Widgets: $(depends switchbox)"
# The window checks with libxcb that the X display answers before Qt opens it.
depends switchbox | grep -Eq '(^|, )libxcb1( |,|$)' || fail "switchbox does not depend on libxcb1: $(depends switchbox)"
# Qt loads its X11 platform plugin at run time, out of dpkg-shlibdeps' sight, and without it
# the window cannot start: whichever package holds it must be a dependency all the same.
xcb_plugin=$(dpkg -S '*/qt6/plugins/platforms/libqxcb.so' 2>/dev/null | cut -d: -f1 | head -n 1)
if [ -z "$xcb_plugin" ]; then
  fail "no installed package holds Qt's X11 platform plugin"
else
  depends switchbox | grep -Eq "(^|, )$xcb_plugin( |,|$)" \
    || fail "switchbox does not depend on $xcb_plugin, which holds Qt's X11 platform plugin: $(depends switchbox)"
fi
dpkg-deb -I "${deb[libquennet1]}" shlibs | grep -q '^libquennet 1 libquennet1 ' \
  || fail "libquennet1 has no shlibs entry"
postinst=$(dpkg-deb -I "${deb[libquennet1]}" postinst)
for step in ldconfig 'groupadd --system quennet'; do
  grep -q "$step" <<<"$postinst" || fail "libquennet1's postinst does not run $step"
done

echo "== copyright files"
# Each package has the licence of LICENSE in Debian's machine-readable copyright format.
notice=$(sed -n 's/^Copyright (c) //p' "$source_dir/LICENSE")
terms=$(sed '1,/^Copyright (c)/d' "$source_dir/LICENSE" | sed '/./,$!d')
for pkg in "${!deb[@]}"; do
  holds "$pkg" "/usr/share/doc/$pkg/copyright"
  copyright=$root/usr/share/doc/$pkg/copyright
  [ -f "$copyright" ] || continue
  head -n 1 "$copyright" \
    | grep -Fqx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    || fail "$pkg: the copyright file does not name the machine-readable format"
  for field in 'Files: *' "Copyright: $notice" 'License: Expat'; do
    grep -Fqx "$field" "$copyright" || fail "$pkg: the copyright file has no line '$field'"
  done
  [ "$(sed '1,/^License: Expat$/d; s/^ //; s/^\.$//' "$copyright")" = "$terms" ] \
    || fail "$pkg: the licence in the copyright file is not the one in LICENSE"
done

echo "== no run path; the window loads the unpacked library"
# As in Debian's own packages, the loader finds the library in its folder, not by a run path.
mapfile -t files < <(find "$root" -type f)
for file in "${files[@]}"; do
  paths=$(readelf -d "$file" 2>/dev/null | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\1 \2/p')
  [ -z "$paths" ] || fail "${file#"$root"} has a run path: $paths"
done
export LD_LIBRARY_PATH=$libpath
ldd "$root/usr/bin/switchbox" | grep -Fq "libquennet.so.1 => $lib" \
  || fail "switchbox does not load $lib: $(ldd "$root/usr/bin/switchbox" | grep quennet)"

echo "== the unpacked quennet works on a bank of its own"
export QUENNET_BANK=$work/bank
quennet=$root/usr/bin/quennet
[ -z "$("$quennet" list)" ] || fail "a missing bank should list no cards"
check "quennet sim add" test "$("$quennet" sim add --loopback "Packaged rig")" = 0
check "quennet sim add --id" test "$("$quennet" sim add --id 0x0A20 "Second card")" = 1
check "quennet write" "$quennet" write 0 0 0x5
check "quennet read of a loopback card" test "$("$quennet" read 0 4)" = 0x00000005
"$quennet" list | grep -q "Packaged rig" || fail "quennet list does not show the card"

echo "== a C program builds against the installed header and library with pkg-config"
cat >"$work/cards.c" <<'C'
#include <Quennet.h>
#include <stdio.h>
int main(void) { printf("%d\n", (int)GetNumCards()); return 0; }
C
build_cards() { # build_cards LABEL TREE PKG_CONFIG_DIR [SYSROOT]: builds and runs the C program
  local label=$1 tree=$2 pcdir=$3 sysroot=${4:-} flags word
  flags=$(PKG_CONFIG_LIBDIR=$pcdir PKG_CONFIG_SYSROOT_DIR=$sysroot pkg-config --cflags --libs quennet) \
    || { fail "$label: pkg-config quennet"; return; }
  for word in $flags; do
    case $word in -I*|-L*) [[ ${word:2} == "$tree"/* ]] || fail "$label: $word is outside $tree";; esac
  done
  # shellcheck disable=SC2086
  if ! cc -o "$work/cards" "$work/cards.c" $flags 2>"$work/cc.log"; then
    fail "$label: the C program does not build with: $flags"; cat "$work/cc.log" >&2; return
  fi
  check "$label: the C program prints the number of cards" \
    test "$(LD_LIBRARY_PATH=$(dirname "$pcdir") "$work/cards")" = 2
}
build_cards "packages" "$root" "$pcpath"
build_cards "packages with a sysroot" "$root" "$pcpath" "$root"
# A plain install under another prefix: the same .pc file must point there.
if cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1; then
  pc=$(find "$work/prefix" -name quennet.pc | head -n 1)
  build_cards "cmake --install" "$work/prefix" "$(dirname "${pc:-$work/prefix/none/none}")"
else
  fail "cmake --install"; cat "$work/install.log" >&2
fi
check "quennet.pc version" test "$(PKG_CONFIG_LIBDIR=$pcpath pkg-config --modversion quennet)" = "${version%-*}"

echo "== the unpacked switchbox starts and keeps running, offscreen and on an X display"
QT_QPA_PLATFORM=offscreen timeout -s TERM 2 "$root/usr/bin/switchbox" >"$work/switchbox.log" 2>&1
rc=$?
if [ $rc -ne 124 ]; then
  fail "switchbox ended with $rc before it was stopped"; cat "$work/switchbox.log" >&2
fi

# On an X display, through Qt's X11 platform plugin, as a desktop starts it.
rc=0
env -u QT_QPA_PLATFORM "$source_dir/tests/e2e/xsession" timeout -s TERM 2 "$root/usr/bin/switchbox" \
  >"$work/switchbox.log" 2>&1 || rc=$?
if [ $rc -ne 124 ]; then
  fail "switchbox on an X display ended with $rc before it was stopped"; cat "$work/switchbox.log" >&2
fi

echo "== the systemd unit"
# systemd finds the tool on its own search path, which the unpacked tree is not on: the check
# runs on a copy that names the unpacked tool.
unit=$root/usr/lib/systemd/system/quennet-serve.service
grep -qx 'ExecStart=quennet serve --allow-group quennet' "$unit" \
  || fail "quennet-serve.service does not start quennet serve for the quennet group"
grep -qx 'ExecReload=kill -HUP $MAINPID' "$unit" || fail "quennet-serve.service cannot be reloaded"
mkdir -p "$work/unit"
sed "s|^ExecStart=quennet |ExecStart=$root/usr/bin/quennet |" "$unit" >"$work/unit/quennet-serve.service"
out=$(MANPATH=$root/usr/share/man systemd-analyze verify "$work/unit/quennet-serve.service" 2>&1) \
  || fail "systemd-analyze verify: $out"

echo "== desktop entry and icon"
desktop=$root/usr/share/applications/switchbox.desktop
out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate reports: $out"
exec_line=$(sed -n 's/^Exec=//p' "$desktop" | head -n 1)
[ -x "$root/usr/bin/${exec_line%% *}" ] || fail "Exec=$exec_line names no packaged program"
icon=$(sed -n 's/^Icon=//p' "$desktop" | head -n 1)
[ -f "$root/usr/share/icons/hicolor/32x32/apps/$icon.png" ] || fail "Icon=$icon is not the packaged icon"
file "$root/usr/share/icons/hicolor/32x32/apps/switchbox.png" | grep -q 'PNG image data, 32 x 32' \
  || fail "the icon is not a 32 x 32 PNG"
# The scalable icon is the same picture: drawn at 32 x 32 it matches switchbox.xpm but for the
# few pixels its rounded shapes soften.
svg=$root/usr/share/icons/hicolor/scalable/apps/$icon.svg
if rsvg-convert -w 32 -h 32 "$svg" -o "$work/icon.png" 2>"$work/rsvg.log"; then
  differ=$(compare -metric AE -fuzz 25% "$work/icon.png" "$source_dir/window/switchbox.xpm" null: 2>&1)
  [[ $differ =~ ^[0-9]+$ ]] && [ "$differ" -le 3 ] \
    || fail "$icon.svg drawn at 32 x 32 is not switchbox.xpm: $differ pixels differ"
else
  fail "$icon.svg does not render: $(cat "$work/rsvg.log")"
fi

echo "== manual pages render without warnings"
for page in "$root"/usr/share/man/man1/*.1.gz; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
  MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q '^NAME' || fail "$(basename "$page") renders no NAME"
done
# Each exit status is an entry of its own, its number at the margin of the list.
statuses() { MANWIDTH=80 man -l "$root/usr/share/man/man1/$1.1.gz" 2>/dev/null \
  | sed -n '/^EXIT STATUS/,/^[A-Z]/s/^       \([0-9]\)  .*/\1/p' | paste -sd ' '; }
for entries in "quennet 0 1 2" "switchbox 0 1"; do
  page=${entries%% *}
  [ "$(statuses "$page")" = "${entries#* }" ] \
    || fail "$page.1: EXIT STATUS lists '$(statuses "$page")', not '${entries#* }'"
done
for page in "$source_dir"/man/*.1; do
  [ -f "$root/usr/share/man/man1/$(basename "$page").gz" ] || fail "$(basename "$page") is not packaged"
done

if [ -n "${deb[python3-quennet]:-}" ]; then
  echo "== python3-quennet: help and the README's pytest example, from the unpacked files"
  dist=/usr/lib/python3/dist-packages/quennet
  holds python3-quennet "$dist/__init__\.py"
  holds python3-quennet "$dist/_quennet\.cpython-[0-9]+-.*\.so"
  depends python3-quennet | grep -Eq '(^|, )python3 \(>= 3\.[0-9]+~\), python3 \(<< 3\.[0-9]+\)' \
    || fail "python3-quennet does not depend on one minor version of python3: $(depends python3-quennet)"
  PYTHONPATH=$root/usr/lib/python3/dist-packages /usr/bin/python3 -c 'import quennet; help(quennet.Card)' \
    2>&1 | grep -q 'wait_edge(' || fail "help(quennet.Card) from the unpacked package"
  check "the README's pytest example with the unpacked package" \
    "$source_dir/tests/python/readme_example.sh" "$source_dir/README.md" "$root/usr/bin" \
    "$root/usr/lib/python3/dist-packages"
fi

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all package checks passed"
