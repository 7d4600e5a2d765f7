#!/bin/sh
# One request per connection, named by its first line; it runs in the
# player's network namespace.
exec 2>&1
read -r verb rest
case "$verb" in
run)
    exec nsenter -n/run/player-net sh -c "$rest" ;;
connect)
    # "connect HOST PORT"
    exec nsenter -n/run/player-net nc "${rest%% *}" "${rest#* }" ;;
*)
    echo "agent: unknown request '$verb'"
    exit 2 ;;
esac
