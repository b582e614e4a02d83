#!/bin/sh
# Runs a test in a network namespace of its own, with only a loopback, so the
# servers it starts on the fixed addresses the program is built for meet neither
# the demo service a user has running nor another copy of the suite.
# Where no namespace can be had (a container that forbids them) it runs as it
# is, and such servers need those addresses free.
if [ -z "${QINGFENG_OWN_NETWORK:-}" ]; then
    export QINGFENG_OWN_NETWORK=1
    # A user other than root gets the namespace inside a user namespace of its own.
    if [ "$(id -u)" -eq 0 ]; then flags=-n; else flags=-rn; fi
    if unshare $flags true 2>/dev/null; then
        exec unshare $flags "$0" "$@"
    fi
    echo "own-network.sh: no network namespace to be had; $1 runs on this machine's loopback" >&2
    exec "$@"
fi
PATH="$PATH:/usr/sbin:/sbin"
ip link set lo up || exit 1
exec "$@"
