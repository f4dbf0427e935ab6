#!/usr/bin/env bash
# Builds the Debian package from the release tree, checks its contents and control
# data, installs it, runs the installed binary and checks the installed unit, then
# purges it again. Needs root (dpkg -i), and replaces an installed portwarden package.
# Leaves the machine as it found it, except for the system user the package creates
# (Debian keeps system users after a purge).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/portwarden ] || scripts/build.sh portwarden
(cd build && cpack -G DEB >/dev/null)
deb=$(ls -t build/portwarden_*.deb | head -1)
echo "package: $deb"

contents=$(dpkg-deb -c "$deb")
for f in ./usr/sbin/portwarden ./usr/lib/systemd/system/portwarden.service ./etc/portwarden/config.yaml \
         ./usr/lib/sysctl.d/60-portwarden.conf ./usr/share/portwarden/alerts.yml \
         ./usr/share/portwarden/recording.yml ./usr/share/portwarden/dashboard.json \
         ./usr/share/doc/portwarden/README.md ./usr/share/man/man8/portwarden.8; do
  grep -q " $f\$" <<<"$contents" || { echo "missing from the package: $f"; exit 1; }
done
control=$(dpkg-deb -f "$deb" Depends)
grep -q "libc6" <<<"$control" || { echo "no shared-library dependencies declared: $control"; exit 1; }
ctl=$(mktemp -d)
trap 'rm -rf "$ctl"' EXIT
dpkg-deb -e "$deb" "$ctl"
grep -qx "/etc/portwarden/config.yaml" "$ctl/conffiles" || { echo "config.yaml is not a conffile"; exit 1; }

dpkg --purge portwarden >/dev/null 2>&1 || true
dpkg -i "$deb" >/dev/null
/usr/sbin/portwarden -version
/usr/sbin/portwarden -check-config -config /etc/portwarden/config.yaml
getent passwd portwarden >/dev/null || { echo "no portwarden user"; exit 1; }
[ "$(stat -c '%U:%G %a' /etc/portwarden/config.yaml)" = "root:portwarden 640" ] ||
  { echo "config.yaml: $(stat -c '%U:%G %a' /etc/portwarden/config.yaml)"; exit 1; }
systemd-analyze verify /usr/lib/systemd/system/portwarden.service
systemd-analyze security --offline=true /usr/lib/systemd/system/portwarden.service 2>/dev/null | tail -1

# The installed daemon runs as its own user with CAP_NET_ADMIN as its only capability,
# as the unit starts it (in a network namespace of its own, so it sees only its own,
# empty, conntrack table).
unshare -n sh -c '
  ip link set lo up
  sysctl -q -w net.netfilter.nf_conntrack_events=1 2>/dev/null || true
  setpriv --reuid=portwarden --regid=portwarden --clear-groups --inh-caps=-all,+net_admin \
    --ambient-caps=-all,+net_admin --bounding-set=-all,+net_admin \
    /usr/sbin/portwarden -config /etc/portwarden/config.yaml 2>"$1" &
  pid=$!
  for _ in $(seq 100); do grep -q "Initial dump complete" "$1" && break; sleep 0.1; done
  curl -sf http://127.0.0.1:9100/health >/dev/null || { echo "no /health from the unprivileged daemon"; kill $pid; exit 1; }
  kill -TERM $pid; wait $pid
' sh "$ctl/daemon.log" || { cat "$ctl/daemon.log"; exit 1; }
grep -q "Initial dump complete" "$ctl/daemon.log" || { echo "the unprivileged daemon did not follow the kernel"; cat "$ctl/daemon.log"; exit 1; }
# (The shutdown's cancelled subscription is reported as a listen error by design.)
if grep -E "level=(error|fatal)" "$ctl/daemon.log" | grep -v "context canceled"; then exit 1; fi
echo "runs unprivileged with CAP_NET_ADMIN only"

# An operator's edit survives a reinstall; a purge removes the configuration and
# keeps the state directory unless asked.
echo "# edited by the operator" >> /etc/portwarden/config.yaml
dpkg -i "$deb" >/dev/null
grep -q "edited by the operator" /etc/portwarden/config.yaml || { echo "conffile edit lost on upgrade"; exit 1; }
state_existed=$([ -d /var/lib/portwarden ] && echo yes || echo no)
mkdir -p /var/lib/portwarden && touch /var/lib/portwarden/.keep-test
dpkg --purge portwarden >/dev/null
[ ! -e /usr/sbin/portwarden ] && [ ! -e /etc/portwarden ] || { echo "purge left files behind"; exit 1; }
[ -e /var/lib/portwarden/.keep-test ] || { echo "purge removed the state directory"; exit 1; }
rm -f /var/lib/portwarden/.keep-test
[ "$state_existed" = yes ] || rm -rf /var/lib/portwarden
echo "package installs, runs and purges cleanly"
