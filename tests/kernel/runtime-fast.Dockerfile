# The runtime's own image with short check times, for the engine runs on
# the ARM kernels (engine-init's Swarm cases, podman-cases): a run every
# 4 s (each run costs the device's one emulated core a second or more:
# every 2 s, the checks of one container took half of it), unhealthy
# after one failed run once 5 s have passed, a probe bounded by 1 s. The start period is given: left out, BuildKit keeps the base
# image's 30 s, and a task that never answers (the rolled-back update)
# would count as starting for all of them. 5 s forgives a first run that
# finds the stand-in not yet listening. The timeout is 30 s, not the
# fleet's 10: emulated on a loaded machine, the engine's exec of a run
# alone took seconds, and one run that overran 10 s had a healthy task
# replaced. The timeout only ends a run that overruns; a hang is seen
# within the probe's own bound of 1 s.
#   docker build --build-arg IMAGE=<the runtime's image by the recipe> -f runtime-fast.Dockerfile DIR
ARG IMAGE
FROM ${IMAGE}
HEALTHCHECK --interval=4s --timeout=30s --start-period=5s --retries=1 \
  CMD ["/usr/local/bin/healthcheck", "--period=1s", "--duration=3s"]
