# A stand-in runtime image built by docs/deploying.md's recipe for the check in
# the runtime's own image: the check taken from the release's image as a
# build stage, the suite's stand-in runtime (static, answering the probe on
# port 11740) as the runtime and entry point. `docker exec C
# stand_in_server hang` makes it hang (its port stays open), `... resume`
# answer again; run with the argument "silent" it never answers (a broken
# release). It ends on SIGTERM with status 0. Root owns it, so the check can make /run/healthcheck.
#   docker build --build-arg HEALTHCHECK_IMAGE=... -f runtime.Dockerfile DIR
# with stand_in_server in DIR.
ARG HEALTHCHECK_IMAGE=codesys-healthcheck:1.0.0
FROM ${HEALTHCHECK_IMAGE} AS healthcheck
FROM scratch
COPY stand_in_server /usr/local/bin/stand_in_server
COPY --from=healthcheck /usr/local/bin/healthcheck /usr/local/bin/healthcheck
HEALTHCHECK --interval=5s --timeout=255s --start-period=30s --retries=2 \
  CMD ["/usr/local/bin/healthcheck", "--period=10s", "--duration=60s"]
ENTRYPOINT ["/usr/local/bin/stand_in_server"]
