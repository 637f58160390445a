# The Debian packages each job needs, for scripts/setup.
build_packages=(g++ cmake make pkg-config libxcb1-dev libxau-dev)
# A private headless sway, run as an unprivileged user, with wl-clipboard's
# owners and wayland-info to see when it serves.
wayland_packages=(sway wl-clipboard wayland-utils util-linux)
# The real desktops that the ferrit tests start headless, each case its own, as an unprivileged
# user, and the owners a user has there.
desktop_packages=(
  kwin-wayland    # KWin, run with --virtual from a copy of its program
  mutter          # mutter, run with --headless
  xwayland        # the X server that sway, KWin and mutter start for X11 clients
  dbus-daemon     # dbus-run-session: mutter needs a session bus
  x11-utils       # xdpyinfo, which shows when a desktop's Xwayland serves
  python3-gi      # the GTK 3 owner's Python bindings
  gir1.2-gtk-3.0  # GTK 3 for them
  python3-pyqt5   # the Qt 5 owner
  qtwayland5      # Qt 5 on Wayland
)
# cpack reads the dependencies with dpkg-shlibdeps, and finds the binaries with file.
package_packages=("${build_packages[@]}" dpkg-dev file)
# The loop images of the file-system tests need the mkfs tools and mount; the hostile X11 tests
# trace runs with strace; the fuzz targets are built with clang's libFuzzer, whose package
# libclang-rt-dev follows the release's clang as the package clang does (its versioned name,
# such as libclang-rt-14-dev, differs from one Debian release to the next); the package is
# checked by lintian, and the man pages by man --warnings; the tests' own Wayland owners and
# compositor are built on libwayland.
test_packages=("${package_packages[@]}" libwayland-dev libwayland-bin googletest libgtest-dev libgmock-dev
               xvfb xauth xclip xsel python3 time btrfs-progs xfsprogs e2fsprogs mount strace clang
               libclang-rt-dev "${wayland_packages[@]}" "${desktop_packages[@]}" lintian man-db)
# The completions are tried in the shells they are for, bash through bash-completion's loader.
test_packages+=(bash bash-completion zsh)
# The Wayland bench also runs a headless KWin, and builds its floor reader on libwayland.
bench_packages=("${build_packages[@]}" xvfb xauth xclip xsel dos2unix perl time hyperfine "${wayland_packages[@]}"
                kwin-wayland libwayland-dev libwayland-bin)
windows_packages=(cmake make g++-mingw-w64-x86-64-posix wine wine64 googletest xvfb xauth)
