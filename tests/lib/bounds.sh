# shellcheck shell=bash
# shellcheck disable=SC2034  # for the scripts that source this one
# The suites' bounds, in seconds, each with its reason: sourced by
# tests/lib/checks.sh, tests/lib/containers.sh and tests/lib/engine.sh (on
# the host and, copied beside them, in the emulated systems), and read by
# cmake/bounds.cmake, from which the CTest timeouts follow (the last
# block). A suite on an emulated system takes the _emulated ones. Each
# value is a plain number.

# An engine's start, until its API answers: containerd's first start takes
# most of it on a loaded machine (HC_ENGINE_START_BOUND overrides it).
bound_engine_start=60
# Emulated, every engine binary starts at a fraction of native speed.
bound_engine_start_emulated=300
# One call of an engine's client, systemd's, curl or a deploy script
# (tests/lib/client.sh's bounded, by the kind of call): a long one, the
# longest a build of an image for an ARM platform under qemu-user on a
# loaded machine, takes a few minutes; a change (a start, a unit's start
# that waits for its runtime's health, emulated) a few health intervals;
# a query, an emulated engine's answer on a loaded machine.
bound_engine_call=600
bound_call_change=300
bound_call_query=60
# One bats case whole (BATS_TEST_TIMEOUT), its setup and teardown with it,
# over the longest case's waits at their bounds, which each case's
# teardown prints (a run of 95f3e92): the host suites' 270 s; on the
# emulated systems, Podman 4.3's unit_auto_update, 1,290 s.
bound_case=900
bound_case_emulated=1500
# A fleet's case: a heal, an update and its rollback in a row, each wait
# at Swarm's own times (tests/engines/fleet.bats: the one device's data
# case, 1,020 s); on the emulated devices, a rollout a device at a time,
# each within an emulated engine's start and the update's monitor
# (tests/engines/fleet-arm.bats: 1,809 s).
bound_case_fleet=1500
bound_case_fleet_emulated=2100
# A container's health reaching the status a case waits for: a few check
# intervals and the engine's exec of each check, with room for load.
bound_health=60
# Emulated, each exec of a check takes seconds.
bound_health_emulated=180
# A stop, from the signal to the container's end: well inside the engine's
# 10 s grace (its SIGKILL would end it then), with room for a loaded machine.
bound_stop=8
# Emulated, the engine's own work around the stop takes a second more.
bound_stop_emulated=9
# An engine ended by SIGTERM, its containers stopped with it, before a
# SIGKILL; emulated, its shims and containers end at a fraction of native
# speed.
bound_engine_stop=30
bound_engine_stop_emulated=120
# A service removed from emulated devices: each engine stops its task (its
# grace period) and removes the container, on CPUs its neighbours share.
bound_removed_emulated=300
# What a suite's process, or the container's, comes to at once once
# asked: a stand-in runtime listening or hung, service waiting for its
# signals, a cgroup's new limit taking, the fleet's registry answering.
bound_moment=10
# What follows an engine's action by a moment: a container removed, its
# runtime listening, its end or restart seen, a line of its output
# reaching the engine's client (the journal's, late), the next check's
# probe.
bound_settle=30
# An engine's own work after a command: a service and its tasks gone, the
# workers ready, a container's timer active, the device's registry up.
bound_engine_change=60
# A service's replicas healthy: each pulled, started and checked on its
# node.
bound_replicas=90
# A node found down or back and its tasks moved, a unit active on another
# release, an emulated engine ended.
bound_reschedule=120
# A rolling update, a task at a time, each pulled, started and healthy.
bound_update=180
# An update that fails within its monitor, then rolled back.
bound_rollback=300
# At the image's own check times (a run every 5 s that lasts up to 255 s,
# unhealthy after two failed runs, 30 s of start period), for the
# benchmarks that measure them beside a real-time hog: a service made or
# removed, or its first task healthy; a hang or a late start to a healthy
# task; an update that never answers to its rollback. The engine runs'
# cases that the benchmarks name (emulated, and at rest) take their own.
bound_shipped_change=600
bound_shipped_heal=1800
bound_shipped_rollback=2400
bound_shipped_healthy_emulated=900
bound_shipped_heal_emulated=1200
bound_shipped_rollback_emulated=1500
# A benchmark's case on an emulated system, its waits at the image's own
# times: swarm_shipped's (its first task, a heal, a rollback and a task
# after it) come to 4,320 s.
bound_case_shipped_emulated=4800
# A poll that a container stopped, after the stop's command returned: far
# beyond bound_stop, so that a stop that never ends is shown, not waited on.
bound_stop_poll=20
# A socket that the engine still has open after the Swarm's ingress network
# went (the VXLAN port closes a few seconds later).
bound_ports_close=30
# An emulated system's whole boot: the engine runs (Podman's and Docker's
# cases with their short checks, under systemd's timers) and the test
# binaries' run (HC_KERNEL_BOUND overrides the engine runs'). On two
# cores, beside the other Podman device, Debian 13's took about 1,500 s
# (850 on 13 cores), and ran out of a bound of 1,500.
bound_boot_engines=2400
bound_boot_test_binaries=900
# The ARM fleet (tests/kernel/fleet-run.sh): its cases on the emulated
# engines (the images built and pushed, the Swarm, rollouts and heals),
# once every device is ready; a device's boot is bounded by its own
# boot's bound and this.
bound_fleet_cases=2100

# CTest's timeouts, each over the bounds of what it runs, and at least
# its longest case's bound (cmake/bounds.cmake checks it): an engine suite
# (each file's engine start, builds and cases), the fleet (three engines,
# a Swarm, its images and cases) and the stress suite (two-minute loads
# and a hang after each).
bound_suite_engines=1500
bound_suite_fleet=1800
bound_suite_stress=900
# A kernel run, over its boot's bound: the kernel's packages fetched and
# the initramfs made; for the engine runs, their root file system's too.
bound_kernel_setup=300
bound_kernel_setup_engines=900
# A stage of scripts/test, over its suite's timeout: its configure and
# start; and the stages that bound nothing else: a root file system made
# (downloads, package scripts under emulation), the release made twice,
# and any other (the builds, the presets' own tests).
bound_stage_margin=300
bound_stage_rootfs=2400
bound_stage_release=2400
bound_stage=1800
