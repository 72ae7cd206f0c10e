#!/usr/bin/env bash
# Builds the Debian packages of a build folder and checks them as Debian checks its own
# (lintian), unpacked into a scratch root: that what they hold is where users, the desktop,
# pkg-config and CMake look for it, and that it runs from there. Then, as root, installs them
# on this machine, builds against them, enables the unit as an administrator would, removes and
# purges them, and checks what is left. Whatever happens, the packages are purged at the end.
# Without root the install part is skipped (exit status 77).
#   package_test.sh BUILD_DIR SOURCE_DIR
set -u
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
packages=(libquennet1 libquennet-dev quennet-tools switchbox python3-quennet)

work=$(mktemp -d)
root=$work/root
failures=0
installed=   # set once this run may have installed packages
group_was_there=$(getent group quennet)
# apt-get waits for the package manager's lock, which another installation may hold.
apt=(apt-get -y -q -o DPkg::Lock::Timeout=300)
package_state() { dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | tr -d ' '; }
known_to_dpkg() { case $(package_state "$1") in ''|un|pn) return 1;; esac; }
cleanup() {
  local pkg left=()
  if [ -n "$installed" ]; then
    for pkg in "${packages[@]}"; do known_to_dpkg "$pkg" && left+=("$pkg"); done
    if [ ${#left[@]} -ne 0 ] \
        && ! DEBIAN_FRONTEND=noninteractive "${apt[@]}" purge "${left[@]}" >"$work/cleanup.log" 2>&1; then
      cat "$work/cleanup.log" >&2
      echo "FAIL: could not purge the packages; run: apt-get purge ${left[*]}" >&2
    fi
    # The group is the package's to keep, not the test's.
    [ -n "$group_was_there" ] || groupdel quennet 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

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

# The Python package is built only where pybind11 is.
if ! grep -q '^QUENNET_PYTHON:BOOL=ON$' "$build/CMakeCache.txt"; then
  built=()
  for pkg in "${packages[@]}"; do [ "$pkg" = python3-quennet ] || built+=("$pkg"); done
  packages=("${built[@]}")
fi
unit_name="quennet-serve.service"
declare -A deb
for pkg in "${packages[@]}"; do
  mapfile -t found < <(find "$work/out" -maxdepth 1 -name "${pkg}_*.deb")
  if [ ${#found[@]} -ne 1 ]; then
    fail "expected one package $pkg, found ${#found[@]}"
    continue
  fi
  deb[$pkg]=${found[0]}
done
# A file whose install rule names no component would land in a package of its own.
count=$(find "$work/out" -maxdepth 1 -name '*.deb' | wc -l)
[ "$count" -eq ${#packages[@]} ] \
  || fail "expected ${#packages[@]} packages, found $count: $(cd "$work/out" && ls ./*.deb)"
[ ${#deb[@]} -eq ${#packages[@]} ] || { echo "$failures failure(s)" >&2; exit 1; }

echo "== lintian"
# No error and no warning: a tag that does not apply is overridden in packaging/, with its
# reason. Informational tags are shown, not failed on: they include guesses such as a
# "misspelt" word that strings found in machine code.
lintian --pedantic -I -E "${deb[@]}" >"$work/lintian.log" 2>&1
grep -E '^[A-Z]: ' "$work/lintian.log" >&2
grep -Eq '^[EW]: ' "$work/lintian.log" && fail "lintian reports errors or warnings"
# Anything but tags, their explanations and the note about root means lintian did not run through.
if grep -v -E '^[A-Z]: |^N: |^$|running with root privileges' "$work/lintian.log" | grep -q .; then
  fail "lintian did not run through:"; cat "$work/lintian.log" >&2
fi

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
holds libquennet-dev  "$libdir/cmake/quennet/quennetConfig\.cmake"
holds libquennet-dev  "$libdir/cmake/quennet/quennetConfigVersion\.cmake"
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
# ldconfig runs through dpkg's trigger, as in Debian's library packages, not from the scripts.
grep -qx 'activate-noawait ldconfig' <(dpkg-deb -I "${deb[libquennet1]}" triggers) \
  || fail "libquennet1 does not activate the ldconfig trigger"
grep -q 'groupadd --system quennet' <(dpkg-deb -I "${deb[libquennet1]}" postinst) \
  || fail "libquennet1's postinst does not make the quennet group"
for pkg in "${!deb[@]}"; do
  for script in preinst postinst prerm postrm; do
    dpkg-deb -I "${deb[$pkg]}" "$script" 2>/dev/null | grep -v '^#' | grep -qw ldconfig \
      && fail "$pkg's $script runs ldconfig"
  done
done

# The unit's scripts stop it on removal and forget its links on purge (run only under systemd).
grep -q "deb-systemd-invoke stop '$unit_name'" <(dpkg-deb -I "${deb[quennet-tools]}" prerm) \
  || fail "quennet-tools' prerm does not stop $unit_name"
grep -q "deb-systemd-helper purge '$unit_name'" <(dpkg-deb -I "${deb[quennet-tools]}" postrm) \
  || fail "quennet-tools' postrm does not purge the links of $unit_name"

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

echo "== the symbols file; hardened and stripped binaries"
# The symbols file lists exactly what the library exports.
exported=$(readelf --dyn-syms -W "$lib" | awk '$5 == "GLOBAL" && $7 != "UND" { print $8 "@Base" }' | sort)
symbols=$(dpkg-deb -I "${deb[libquennet1]}" symbols)
listed=$(awk '/^ / { print $1 }' <<<"$symbols" | sort)
[ "$exported" = "$listed" ] \
  || fail "the symbols file lists $(paste -sd ' ' <<<"$listed"), the library exports $(paste -sd ' ' <<<"$exported")"
[ "$(head -n 1 <<<"$symbols")" = 'libquennet.so.1 libquennet1 #MINVER#' ] \
  || fail "the symbols file does not start with the library's soname and package: $symbols"
# Built with dpkg-buildflags' hardening (FORTIFY's checked calls, the stack protector, relro
# and immediate binding), and stripped of the compiler's .comment as dh_strip does.
for file in "${files[@]}"; do
  readelf -h "$file" >/dev/null 2>&1 || continue
  name=${file#"$root"}
  readelf -l -W "$file" | grep -q GNU_RELRO || fail "$name has no relro segment"
  readelf -d -W "$file" | grep -Eq '\(BIND_NOW\)|\(FLAGS_1\).* NOW' || fail "$name does not bind now"
  dynsyms=$(readelf --dyn-syms -W "$file")
  grep -q ' __stack_chk_fail' <<<"$dynsyms" || fail "$name has no stack protector"
  grep -Eq ' __[a-z_]+_chk(@|$)' <<<"$dynsyms" || fail "$name calls no checked (FORTIFY) functions"
  readelf -S -W "$file" | grep -q ' \.comment ' && fail "$name keeps its .comment section"
done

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
# The .pc file names the installed prefix, /usr: built against the unpacked tree through a
# sysroot here, against the installed package further down.
build_cards "packages with a sysroot" "$root" "$pcpath" "$root"
# A CMake project that finds the package and links quennet::quennet.
mkdir -p "$work/project"
cp "$work/cards.c" "$work/project/"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(cards C)
find_package(quennet ${WANTED} REQUIRED)
message(STATUS "quennet from ${quennet_DIR}")
add_executable(cards cards.c)
target_link_libraries(cards PRIVATE quennet::quennet)
CMAKE
# build_project LABEL DIR [CMAKE_OPTION...]: builds the project, which must find the package in
# DIR, and runs it.
build_project() {
  local label=$1 dir=$2 out=$work/project-build
  shift 2
  rm -rf "$out"
  if ! cmake -S "$work/project" -B "$out" -DWANTED=1.0 "$@" >"$work/project.log" 2>&1 \
      || ! cmake --build "$out" >>"$work/project.log" 2>&1; then
    fail "$label: the CMake project does not build"; cat "$work/project.log" >&2; return
  fi
  grep -Fq -- "-- quennet from $dir" "$work/project.log" \
    || fail "$label: the CMake project did not find the package in $dir: $(grep 'quennet from' "$work/project.log")"
  check "$label: the CMake project prints the number of cards" test "$("$out/cards")" = 2
}
# A plain install under another prefix: the same .pc file and CMake package must point there.
if cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1; then
  pc=$(find "$work/prefix" -name quennet.pc | head -n 1)
  build_cards "cmake --install" "$work/prefix" "$(dirname "${pc:-$work/prefix/none/none}")"
  LD_LIBRARY_PATH=$(dirname "$(dirname "${pc:-/}")") \
    build_project "cmake --install" "$work/prefix/${libdir#/usr/}/cmake/quennet" -DCMAKE_PREFIX_PATH="$work/prefix"
  # The version file takes 1.x and refuses another major version.
  cmake -S "$work/project" -B "$work/project-2" -DWANTED=2 -DCMAKE_PREFIX_PATH="$work/prefix" \
    >"$work/project-2.log" 2>&1 && fail "find_package(quennet 2) accepted version ${version%-*}"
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

echo "== installed on this machine, enabled, upgraded, removed and purged"
# Without systemd running (as here, in a container) the scripts' systemctl and
# deb-systemd-invoke steps are skipped, as on any such machine: what shows is
# deb-systemd-helper's state, the enable links and systemd-analyze's verdict on the unit.
wants=/etc/systemd/system/multi-user.target.wants/$unit_name
dsh_state=/var/lib/systemd/deb-systemd-helper-enabled
# deb-systemd-helper answers maintainer scripts only; asked as the package's scripts ask.
dsh() { DPKG_MAINTSCRIPT_PACKAGE=quennet-tools deb-systemd-helper "$@"; }
apt_step() { # apt_step WHAT APT-GET-ARGUMENTS...: false, with the log shown, when apt-get fails
  local what=$1; shift
  DEBIAN_FRONTEND=noninteractive "${apt[@]}" "$@" >"$work/apt.log" 2>&1 && return 0
  fail "$what"; cat "$work/apt.log" >&2; return 1
}
install_checks() {
  local pkg path out left lib_in_root known
  for pkg in "${packages[@]}"; do
    if known_to_dpkg "$pkg"; then
      fail "$pkg is on this machine already ($(package_state "$pkg")); left alone: apt-get purge ${packages[*]}"
      return
    fi
  done
  installed=1
  unset LD_LIBRARY_PATH
  lib_in_root=${lib#"$root"}
  lib_in_root=${lib_in_root#/usr}
  apt_step "installing the packages" install --no-install-recommends "${deb[@]}" || return
  for pkg in "${packages[@]}"; do
    [ "$(package_state "$pkg")" = ii ] || fail "$pkg is not installed: $(package_state "$pkg")"
  done
  getent group quennet >/dev/null || fail "libquennet1 did not make the quennet group"
  # The trigger ran ldconfig: the loader finds the library without a path.
  # (Either folder of the library: /lib is /usr/lib on Debian 12.)
  ldconfig -p | grep -Eq "libquennet\.so\.1 .*=> (/usr)?$lib_in_root$" \
    || fail "ldconfig does not know libquennet.so.1: $(ldconfig -p | grep quennet)"
  ldd /usr/bin/switchbox | grep -Eq "libquennet\.so\.1 => (/usr)?$lib_in_root " \
    || fail "the installed switchbox does not load the installed library: $(ldd /usr/bin/switchbox | grep quennet)"
  check "the installed quennet reads a card" test "$(/usr/bin/quennet read 0 4)" = 0x00000005
  if [ -n "${deb[python3-quennet]:-}" ]; then
    # -B: no byte code left behind in the package's folder for the purge to trip over.
    check "the installed quennet package reads a card" test \
      "$(/usr/bin/python3 -B -c 'import quennet; print(quennet.Card(0).get("in0"))')" = True
  fi

  # Known to deb-systemd-helper, not enabled; the unit as installed passes systemd's checks.
  dsh debian-installed "$unit_name" || fail "deb-systemd-helper does not know $unit_name"
  [ -e "$wants" ] && fail "installing enabled $unit_name"
  out=$(systemd-analyze verify "/usr/lib/systemd/system/$unit_name" 2>&1) || fail "systemd-analyze verify: $out"

  echo "-- built against the installed package"
  check "pkg-config drops the system folders" test "$(pkg-config --cflags --libs quennet | xargs)" = -lquennet
  # shellcheck disable=SC2046
  if cc -o "$work/cards" "$work/cards.c" $(pkg-config --cflags --libs quennet) 2>"$work/cc.log"; then
    check "installed: the C program prints the number of cards" test "$("$work/cards")" = 2
  else
    fail "installed: the C program does not build with pkg-config"; cat "$work/cc.log" >&2
  fi
  build_project "installed" "$libdir/cmake/quennet"

  echo "-- enabled by the administrator, upgraded, removed, purged"
  systemctl enable "$unit_name" >"$work/enable.log" 2>&1 || { fail "systemctl enable $unit_name"; cat "$work/enable.log" >&2; }
  [ -L "$wants" ] || fail "systemctl enable made no $wants"
  # An upgrade keeps the administrator's choice.
  apt_step "installing the packages again" install --reinstall --no-install-recommends "${deb[@]}" || return
  [ -L "$wants" ] || fail "an upgrade dropped the enable link $wants"
  dsh --quiet was-enabled "$unit_name" || fail "deb-systemd-helper forgot that $unit_name was enabled"
  apt_step "removing the packages" remove "${packages[@]}" || return
  [ -e /usr/bin/quennet ] && fail "removing left /usr/bin/quennet"
  # Packages without a postrm are gone already; apt-get knows only the others now.
  known=()
  for pkg in "${packages[@]}"; do known_to_dpkg "$pkg" && known+=("$pkg"); done
  [[ " ${known[*]} " == *" quennet-tools "* ]] || fail "removing quennet-tools purged it"
  apt_step "purging the packages" purge "${known[@]}" || return

  echo "-- what is left"
  for pkg in "${packages[@]}"; do
    known_to_dpkg "$pkg" && fail "$pkg is still known to dpkg after the purge: $(package_state "$pkg")"
    while read -r path _; do
      [ -d "$path" ] && [ ! -L "$path" ] && continue  # folders may be shared
      [ -e "$path" ] || [ -L "$path" ] && fail "the purge left $path of $pkg"
    done <"$work/$pkg.list"
    [ -e "/usr/share/doc/$pkg" ] && fail "the purge left /usr/share/doc/$pkg"
  done
  [ -e "$libdir/cmake/quennet" ] && fail "the purge left $libdir/cmake/quennet"
  [ -e "$wants" ] || [ -L "$wants" ] && fail "the purge left the enable link $wants"
  left=$(grep -rl "$unit_name" "$dsh_state" 2>/dev/null; find "$dsh_state" -name "$unit_name*" 2>/dev/null)
  if [ -n "$left" ] || dsh debian-installed "$unit_name"; then
    fail "the purge left deb-systemd-helper's record of $unit_name: $left"
  fi
  ldconfig -p | grep -q libquennet && fail "ldconfig still knows libquennet after the purge"
  # What Debian keeps of a purged package: the system group it made.
  getent group quennet >/dev/null || fail "the purge removed the quennet group, which Debian keeps"
}
install_skipped=
if [ "$(id -u)" -eq 0 ]; then
  install_checks
else
  install_skipped=1
  echo "SKIP: installing the packages needs root" >&2
fi

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
if [ -n "$install_skipped" ]; then
  echo "the package checks passed; the install checks were skipped"
  exit 77
fi
echo "all package checks passed"
