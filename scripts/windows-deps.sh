#!/usr/bin/env bash
# Installs the mingw-w64 cross compilers, Wine and Xvfb from Debian and cross-builds the engine's
# third-party libraries for 64-bit Windows from Debian's source packages into a cache folder
# (${ZELVO_WINDOWS_DEPS:-$HOME/.cache/zelvo-windows-deps}). A library whose build stamp and file
# checksums still match is reused; anything missing or altered is built again, so a cold machine
# needs nothing but the Debian archive.
#
# Libraries: FFmpeg (H.264 and HEVC decoders and parsers, swscale, DXVA2, w32threads; LGPL, no
# encoders), libopus, libyuv, GoogleTest, libplist and libusbmuxd. When a source package cannot be
# fetched, that library is left out and recorded in $deps/MISSING; the build leaves out what needs it.
set -euo pipefail

deps="${ZELVO_WINDOWS_DEPS:-$HOME/.cache/zelvo-windows-deps}"
prefix="$deps/prefix"
host=x86_64-w64-mingw32
jobs="$(nproc)"
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
apt_get() { $SUDO apt-get -o DPkg::Lock::Timeout=900 "$@"; }

PACKAGES=(
  mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 xvfb xauth
  dpkg-dev nasm cmake ninja-build pkg-config make autoconf automake libtool
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt_get update
  apt_get install -y --no-install-recommends "${missing[@]}"
fi

# apt-get source needs deb-src entries: ours mirror the system's deb entries (same URIs, suites,
# components and key) so the sources match the binaries.
src_list=/etc/apt/sources.list.d/zelvo-deb-src.sources
if [ ! -f "$src_list" ] && [ -f /etc/apt/sources.list.d/debian.sources ]; then
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$src_list" >/dev/null
  apt_get update
fi

mkdir -p "$deps/stamps" "$prefix"
# One builder at a time per cache: other worktrees on this machine share it.
exec 9>"$deps/.lock"
flock 9

CC="$host-gcc-posix"
CXX="$host-g++-posix"
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig"
unset PKG_CONFIG_PATH
work="$deps/work"
toolchain="$deps/deps-toolchain.cmake"
cat >"$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $CC)
set(CMAKE_CXX_COMPILER $CXX)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$host $prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
EOF

# The files a library installed, with their checksums, are listed in stamps/<name>.sha256; the
# stamp itself records the source version and the recipe it was built with.
reusable() {
  local name="$1" key="$2"
  [ -f "$deps/stamps/$name" ] && [ "$(cat "$deps/stamps/$name")" = "$key" ] || return 1
  (cd "$prefix" && sha256sum --quiet -c "$deps/stamps/$name.sha256") >/dev/null 2>&1
}

# Runs the recipe "build_<name>" in a fresh copy of the source package and records what it added
# to the prefix.
build_lib() {
  local name="$1" pkg="$2"
  local version recipe key
  version="$(apt-cache showsrc "$pkg" 2>/dev/null | awk '/^Version:/ && !v {v = $2} END {print v}')"
  recipe="$(declare -f "build_$name" | sha256sum | cut -c1-16)"
  key="$pkg $version $recipe $($CXX -dumpfullversion)"
  if [ -n "$version" ] && reusable "$name" "$key"; then
    echo "windows-deps: $name $version (cached)"
    sed -i "/^$name\$/d" "$deps/MISSING" 2>/dev/null || true
    return 0
  fi
  local dir="$work/$name"
  rm -rf "$dir" && mkdir -p "$dir"
  echo "windows-deps: fetching $pkg $version"
  if [ -z "$version" ] || ! (cd "$dir" && apt-get source -q --only-source "$pkg=$version" >"$dir/fetch.log" 2>&1); then
    echo "windows-deps: the source package $pkg cannot be fetched here; $name is left out"
    grep -qx "$name" "$deps/MISSING" 2>/dev/null || echo "$name" >>"$deps/MISSING"
    rm -f "$deps/stamps/$name" "$deps/stamps/$name.sha256"
    return 0
  fi
  local src
  src="$(find "$dir" -mindepth 1 -maxdepth 1 -type d -print -quit)"
  local before="$dir/.before"
  (cd "$prefix" && find . -type f | sort) >"$before"
  local t0=$SECONDS
  echo "windows-deps: building $name"
  if ! (cd "$src" && "build_$name") >"$dir/build.log" 2>&1; then
    tail -n 40 "$dir/build.log"
    echo "windows-deps: building $name failed (log: $dir/build.log)"
    return 1
  fi
  # Every file the library owns, including ones an earlier build of it installed.
  (cd "$prefix" && { find . -type f | sort | comm -13 "$before" -;
                     [ -f "$deps/stamps/$name.sha256" ] && awk '{print $2}' "$deps/stamps/$name.sha256"; } |
     sort -u | while read -r f; do [ -f "$f" ] && sha256sum "$f"; done) >"$deps/stamps/$name.sha256"
  echo "$key" >"$deps/stamps/$name"
  sed -i "/^$name\$/d" "$deps/MISSING" 2>/dev/null || true
  echo "windows-deps: $name built in $((SECONDS - t0)) s"
  rm -rf "$dir"
}

build_ffmpeg() {
  ./configure --prefix="$prefix" --enable-cross-compile --target-os=mingw32 --arch=x86_64 \
    --cross-prefix="$host-" --cc="$CC" --cxx="$CXX" --pkg-config=pkg-config --pkg-config-flags=--static \
    --enable-static --disable-shared --disable-programs --disable-doc --disable-debug \
    --disable-autodetect --disable-everything --disable-network \
    --disable-avdevice --disable-avformat --disable-avfilter --disable-swresample --disable-postproc \
    --enable-w32threads --enable-dxva2 \
    --enable-decoder=h264,hevc --enable-parser=h264,hevc --enable-hwaccel=h264_dxva2,hevc_dxva2 \
    --enable-swscale
  make -j"$jobs"
  make install
}

build_opus() {
  # Its configure adds -D_FORTIFY_SOURCE=2, which makes a mingw link need libssp.
  sed -i 's/-D_FORTIFY_SOURCE=2//g' configure
  ./configure --host="$host" CC="$CC" --prefix="$prefix" --enable-static --disable-shared \
    --disable-doc --disable-extra-programs
  make -j"$jobs"
  make install
}

build_yuv() {
  cmake -S . -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_DISABLE_FIND_PACKAGE_JPEG=ON
  ninja -C build yuv
  mkdir -p "$prefix/lib" "$prefix/include"
  cp build/libyuv.a "$prefix/lib/"
  cp -r include/libyuv include/libyuv.h "$prefix/include/"
}

build_gtest() {
  cmake -S . -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  ninja -C build install
}

build_plist() {
  [ -x configure ] || NOCONFIGURE=1 ./autogen.sh
  ./configure --host="$host" CC="$CC" CXX="$CXX" --prefix="$prefix" --enable-static --disable-shared \
    --without-cython --without-tests
  make -j"$jobs"
  make install
}

build_usbmuxd() {
  [ -x configure ] || NOCONFIGURE=1 ./autogen.sh
  ./configure --host="$host" CC="$CC" --prefix="$prefix" --enable-static --disable-shared \
    --without-preflight
  make -j"$jobs" -C common || true
  make -j"$jobs" -C src
  make -C src install
  make install-pkgconfigDATA 2>/dev/null || true
  mkdir -p "$prefix/include"
  cp include/*.h "$prefix/include/"
}

t_all=$SECONDS
build_lib ffmpeg ffmpeg
build_lib opus opus
build_lib yuv libyuv
build_lib gtest googletest
build_lib plist libplist
if grep -qx plist "$deps/MISSING" 2>/dev/null; then
  grep -qx usbmuxd "$deps/MISSING" 2>/dev/null || echo usbmuxd >>"$deps/MISSING"
else
  build_lib usbmuxd libusbmuxd
fi
rm -rf "$work"
echo "windows-deps: ready in $deps ($((SECONDS - t_all)) s)"
if [ -s "$deps/MISSING" ]; then echo "windows-deps: left out: $(tr '\n' ' ' <"$deps/MISSING")"; fi
