#!/usr/bin/env bash
# What a busy device does to the verdict, on the device's own kind of CPU:
# bench/check-stress.sh in Debian's own engine on Debian's ARM kernel,
# under qemu's system emulation (bench/kernel-bench.sh), with the engine on
# the second of the system's two CPUs and the script on the first. The
# loads go one after another; clock steps the system's own clock.
#
# Usage: bench/check-stress-kernel.sh [armv7|arm64] [--seconds N] [LOAD...]
# (default armv7, 1300 s, none fifo clock; LOAD as bench/check-stress.sh
# takes it; as root, after the build of the target's preset: cmake
# --preset armv7 && cmake --build --preset armv7; its work, the console
# too, is in build/bench/check-stress-TARGET)
bench=check-stress seconds=1300 variants=(none fifo clock)
# Bounded: the engine's start and builds, emulated, and each load's window
# and hang.
bound_of() { echo $((1200 + ${#variants[@]} * (seconds + 900))); }
source "$(dirname "$0")/kernel-bench.sh"
kernel_bench "$@"
