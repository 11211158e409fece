#!/usr/bin/env bash
# Installs what the build and the tests need and this machine lacks (Debian 12).
set -euo pipefail
need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v make >/dev/null 2>&1 || need+=(make)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
command -v socat >/dev/null 2>&1 || need+=(socat)
command -v tclsh >/dev/null 2>&1 || need+=(tcl)
# The format check is the test command's (it asks with --format).
if [ "${1:-}" = --format ]; then
  command -v clang-format >/dev/null 2>&1 || need+=(clang-format)
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" </dev/null
fi
