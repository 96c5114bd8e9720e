# shellcheck shell=bash
# What the two fleets' cases share (tests/engines/fleet.bats, engines of
# this machine's, and tests/engines/fleet-arm.bats, the emulated devices):
# the site's registry, an engine of the fleet's own, the manual's global
# service, the state of its update and the plant's view of a device. The
# file that sources it gives work, source_dir, registry and
# registry_user, and manager_client ARGS... (its manager's client).
# shellcheck disable=SC2154  # work, source_dir, registry, registry_user: the sourcing file's
# shellcheck disable=SC2034,SC2054  # fleet_page_service is for the sourcing file; its commas are the options'

# fleet_registry NETNS ETC CERT KEY: the site's registry,
# deploy/registry-site.yml as it stands, in network namespace NETNS: over
# TLS with the certificate CERT (its key KEY), which every engine trusts
# (ETC/certs.d), and only for those who log in (their password in
# WORK/registry-password). ETC (its settings, and the engines' trust) and
# its storage are folders of the suite's, bound over /etc/docker and
# /var/lib/docker-registry in the suite's private mount namespace, before
# the engines start in namespaces of their own.
fleet_registry() {
  local netns=$1 etc=$2 cert=$3 key=$4 password
  mkdir -p "$etc/registry" "$etc/certs.d/$registry" "$work/registry-data" &&
    cp "$source_dir/deploy/registry-site.yml" "$etc/registry/config.yml" &&
    cp "$cert" "$etc/registry/registry.crt" && cp "$key" "$etc/registry/registry.key" &&
    cp "$cert" "$etc/certs.d/$registry/ca.crt" &&
    password=$(head -c 18 /dev/urandom | base64) &&
    htpasswd -Bin "$registry_user" <<< "$password" > "$etc/registry/htpasswd" &&
    mount -n --bind "$etc" /etc/docker && mkdir -p /var/lib/docker-registry &&
    mount -n --bind "$work/registry-data" /var/lib/docker-registry || return 1
  engine_site_registry "$netns" "$registry" "$cert" "$work/registry.log" "$registry_user" "$password" &&
    printf '%s\n' "$password" > "$work/registry-password"
}

# fleet_engine DIR NETNS HOSTNAME DOCKERD_OPTION...: an engine of the
# fleet's, this machine's dockerd (its sockets and state in DIR) in network
# namespace NETNS, entered with nsenter (`ip netns exec` would mount /sys
# again, and dockerd then finds no devices cgroup), with a /run and a host
# name of its own: each engine keeps network namespaces of fixed names
# under /run/docker. It may take 120 s to answer on a loaded machine.
fleet_engine() {
  local dir=$1 netns=$2 name=$3
  shift 3
  engine_dockerd "$dir" 120 nsenter --net="/run/netns/$netns" \
    unshare --mount --uts --propagation private bash -c '
      mount -n -t tmpfs -o mode=0755 tmpfs /run && hostname "$0" && exec "$@"' "$name" -- "$@"
}

# The options of the manual's fleet page's global service (docs/fleet.md):
# one task a worker, on the device's own network, its data in volumes,
# restarted whatever its end, updated one device at a time and rolled
# back on a failure (the caller adds the update's monitor).
fleet_page_service=(--mode global --constraint node.role==worker --network host
  --mount type=volume,source=codesys-data,target=/var/opt/codesys
  --mount type=volume,source=codesys-config,target=/etc/codesyscontrol
  --cap-add CAP_SYS_NICE --cap-add CAP_IPC_LOCK --restart-condition any --restart-delay 5s
  --update-parallelism 1 --update-failure-action rollback)

# update_state SERVICE: the state of SERVICE's last update, as the manager
# sees it (nothing before the first); update_is SERVICE STATE.
update_state() { manager_client service inspect -f '{{if .UpdateStatus}}{{.UpdateStatus.State}}{{end}}' "$1" 2>/dev/null; }
update_is() { [[ $(update_state "$1") == "$2" ]]; }

# answers_from NETNS ADDRESS: the runtime answers on ADDRESS as the plant
# reaches it, from network namespace NETNS.
answers_from() { nsenter --net="/run/netns/$1" bash -c "$(declare -f answers); answers $2"; }
