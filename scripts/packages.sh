# The Debian packages each job needs, for scripts/setup.
build_packages=(g++ cmake make pkg-config libxcb1-dev libxau-dev)
# A private headless sway, run as an unprivileged user through setpriv, with wl-clipboard's
# owners and wayland-info to see when it serves.
wayland_packages=(sway wl-clipboard wayland-utils util-linux)
# cpack reads the dependencies with dpkg-shlibdeps, and finds the binaries with file.
package_packages=("${build_packages[@]}" dpkg-dev file)
# The loop images of the file-system tests need the mkfs tools and mount; the hostile X11 tests
# trace runs with strace; the fuzz targets are built with clang's libFuzzer, whose package
# libclang-rt-dev follows the release's clang as the package clang does (its versioned name,
# such as libclang-rt-14-dev, differs from one Debian release to the next); the package is
# checked by lintian, and the man pages by man --warnings; the tests' own Wayland owners and
# compositor are built on libwayland; GTK 3 and Qt 5 owners run through python3's bindings.
test_packages=("${package_packages[@]}" libwayland-dev libwayland-bin googletest libgtest-dev libgmock-dev
               xvfb xauth xclip xsel python3 time btrfs-progs xfsprogs e2fsprogs mount strace clang
               libclang-rt-dev "${wayland_packages[@]}" lintian man-db python3-gi gir1.2-gtk-3.0
               python3-pyqt5)
bench_packages=("${build_packages[@]}" xvfb xauth xclip xsel dos2unix perl time hyperfine "${wayland_packages[@]}")
windows_packages=(cmake make g++-mingw-w64-x86-64-posix wine wine64 googletest xvfb xauth)
