#!/usr/bin/env bash
# What checking costs an ARM device: bench/check-cost.sh in Debian's own
# engine on Debian's ARM kernel, under qemu's system emulation
# (bench/kernel-bench.sh). Emulated, an exec costs an ARM core many times
# what it costs here, so the default settings are the image's scaled by
# 1/5, over a longer window: the ratios are what to read, not the
# milliseconds.
#
# Usage: bench/check-cost-kernel.sh [armv7|arm64] [--seconds N] [VARIANT...]
# (default armv7, 240 s, ours:1/0.4/12/2 plain:6/3 none; VARIANT as
# bench/check-cost.sh takes it; as root, after the build of the target's
# preset: cmake --preset armv7 && cmake --build --preset armv7; its work,
# the console too, is in build/bench/check-cost-TARGET)
bench=check-cost seconds=240 variants=(ours:1/0.4/12/2 plain:6/3 none)
# Bounded: the engines' start and builds, emulated, and the window.
bound_of() { echo $((1500 + seconds)); }
source "$(dirname "$0")/kernel-bench.sh"
kernel_bench "$@"
