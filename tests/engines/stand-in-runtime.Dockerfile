# The suite's stand-in for a runtime's image: its static stand-in runtime
# (stand_in_server, answering the probe on port 11740) as the entry point,
# run as USER (root by default). deploy/Dockerfile puts the check into it
# as into a real runtime's image. `docker exec C stand_in_server hang`
# makes it hang (its port stays open), `... resume` answer again; run with
# the argument "silent" it never answers (a broken release). It ends on
# SIGTERM with status 0.
#   docker build [--build-arg USER=1000:1000] -f stand-in-runtime.Dockerfile DIR
# with stand_in_server in DIR.
FROM scratch
ARG USER=0:0
COPY stand_in_server /usr/local/bin/stand_in_server
USER ${USER}
ENTRYPOINT ["/usr/local/bin/stand_in_server"]
