#!/usr/bin/env bash
# Makes sure the Debian packages Korvo builds with are installed: installs the
# missing ones when run as root, otherwise says exactly what to install.
set -euo pipefail

# strace: the tests that stop an install at a chosen system call (skipped without it).
packages=(cmake g++ make pkg-config zlib1g-dev libpcre2-dev libgtest-dev strace)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
else
  echo "Korvo needs these Debian packages, which are not installed:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
