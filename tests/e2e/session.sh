#!/usr/bin/env bash
# Runs inside `dbus-run-session`: starts an unlocked keyring on this private
# session bus (the keyring password comes on standard input), waits until the
# secret service answers on the bus and keeps a secret, then runs the given
# command in place of this shell. The keyring stays in this process group, so the test stops it
# together with the command.
set -euo pipefail
IFS= read -r password || true
# An explicit pipe: a background command's standard input is otherwise
# /dev/null.
printf '%s' "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets \
  > /dev/null 2>&1 &
unset password
deadline=$((SECONDS + 30))
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null \
    | grep -q 'boolean true'; do
  if [ "$SECONDS" -ge "$deadline" ]; then
    echo "session.sh: the keyring did not come up on the session bus" >&2
    exit 1
  fi
  sleep 0.05  # polling the bus, with a deadline
done
# The keyring must take and give back a secret without asking anyone.
printf 'probe' | timeout 30 secret-tool store --label='qerno e2e probe' qerno-e2e probe
if [ "$(timeout 30 secret-tool lookup qerno-e2e probe)" != probe ]; then
  echo "session.sh: the keyring did not keep a secret" >&2
  exit 1
fi
timeout 30 secret-tool clear qerno-e2e probe
exec "$@"
