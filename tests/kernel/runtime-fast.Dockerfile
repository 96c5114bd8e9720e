# The runtime's own image with short check times, for the engine runs on
# the ARM kernels (engine-init's Swarm cases, podman-cases): a run every
# 2 s, unhealthy after one failed run, a probe bounded by 1 s. Its timeout
# is 30 s, not the fleet's 10: emulated on a loaded machine, the engine's
# exec of a run alone took seconds, and one run that overran 10 s had a
# healthy task replaced. The timeout only ends a run that overruns; a hang
# is seen within the probe's own bound of 1 s.
#   docker build --build-arg IMAGE=<the runtime's image by the recipe> -f runtime-fast.Dockerfile DIR
ARG IMAGE
FROM ${IMAGE}
HEALTHCHECK --interval=2s --timeout=30s --retries=1 \
  CMD ["/usr/local/bin/healthcheck", "--period=1s", "--duration=3s"]
