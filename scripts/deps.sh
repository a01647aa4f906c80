#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages the build needs when any is missing.
set -euo pipefail
# clang 14 and its runtime libraries (the race detector) build the ThreadSanitizer tests;
# libnats-dev and nats-server: the cluster bridge plug-in and its tests; doxygen: the API
# documentation (the target "docs"); libsystemd-dev: the host's readiness and watchdog
# notifications; dpkg-dev, lintian and systemd (systemd-analyze): the checks of the Debian
# packages (the test "packages"); libsodium-dev: the verification of signed plug-ins; minisign: the
# signatures the plug-in tests make; libcpp-httplib-dev: the host's metrics over HTTP; prometheus
# (promtool): the check of the metrics text.
packages=(qtbase5-dev qtbase5-dev-tools qt6-base-dev qt6-base-dev-tools qt6-5compat-dev cmake g++ make pkg-config
    libbenchmark-dev clang-14 libclang-rt-14-dev clang-format clang-tidy doxygen libnats-dev nats-server
    libsystemd-dev dpkg-dev lintian systemd libsodium-dev minisign libcpp-httplib-dev prometheus "$@")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
