#!/usr/bin/env bash
# Run by cibuildwheel once in each manylinux container (AlmaLinux, dnf) before
# any wheel is built: installs the spdlog and fmt headers that the package
# compiles in and ships, as libspdlog-dev and libfmt-dev do on Debian.
set -euxo pipefail

dnf install -y epel-release
dnf install -y spdlog-devel fmt-devel

# The package compiles spdlog against the separate fmt (FMT_HEADER_ONLY), not
# the copy spdlog can bundle: Debian's tweakme.h selects it, here it is made
# to if the package does not already.
tweakme=/usr/include/spdlog/tweakme.h
grep -q '^#define SPDLOG_FMT_EXTERNAL' "$tweakme" ||
    sed -i 's|^// *#define SPDLOG_FMT_EXTERNAL$|#define SPDLOG_FMT_EXTERNAL|' "$tweakme"
grep -q '^#define SPDLOG_FMT_EXTERNAL' "$tweakme"

# Older versions than those of Debian 12 (spdlog 1.10, fmt 9.1), which the
# package is built and tested with, are refused here rather than in the middle
# of the compile.
number() { sed -n "s/^#define $2 \([0-9]*\).*/\1/p" "$1"; }
major=$(number /usr/include/spdlog/version.h SPDLOG_VER_MAJOR)
minor=$(number /usr/include/spdlog/version.h SPDLOG_VER_MINOR)
fmt=$(number /usr/include/fmt/core.h FMT_VERSION)
if (( ${major:-0} * 100 + ${minor:-0} < 110 || ${fmt:-0} < 90100 )); then
    echo "spdlog ${major}.${minor} and fmt ${fmt} from dnf: spdlog 1.10 and fmt 9.1 or later are needed" >&2
    exit 1
fi

# The licence texts installed with the headers, at the paths pyproject.toml's
# cibuildwheel settings give CMake (their names differ between versions).
for package in spdlog fmt; do
    licences=$(rpm -qL "$package" "$package-devel" | grep -E '/LICENSE(\.rst|\.txt)?$')
    install -D -m 644 "${licences%%$'\n'*}" "/usr/local/share/licenses/$package/LICENSE"
done
