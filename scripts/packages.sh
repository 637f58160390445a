# The Debian packages each job needs, for scripts/setup.
build_packages=(g++ cmake make pkg-config libxcb1-dev)
test_packages=("${build_packages[@]}" googletest libgtest-dev libgmock-dev xvfb xauth xclip xsel)
bench_packages=("${build_packages[@]}" xvfb xauth xclip xsel dos2unix perl time hyperfine)
windows_packages=(cmake make g++-mingw-w64-x86-64-posix wine wine64 googletest xvfb xauth)
