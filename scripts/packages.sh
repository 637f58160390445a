# The Debian packages each job needs, for scripts/setup.
build_packages=(g++ cmake make pkg-config libxcb1-dev libxau-dev)
test_packages=("${build_packages[@]}" googletest libgtest-dev libgmock-dev xvfb xauth xclip xsel strace clang
               libclang-rt-14-dev)
bench_packages=("${build_packages[@]}" xvfb xauth xclip xsel dos2unix perl time hyperfine)
