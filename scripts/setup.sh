#!/usr/bin/env bash
# Installs the Debian packages of scripts/packages.txt that are missing. Non-interactive.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
list=${1:-$here/packages.txt}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$list" | grep -v '^$')
missing=()
for pkg in "${wanted[@]}"; do
  installed "$pkg" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# The tests score mails with spamassassin's packaged rules alone (-L): no daemon of it may stay.
# Its set-up imports the rule-update keys with a gpg-agent that it leaves running, and its daily
# rule update (a systemd timer) would fetch rules from outside; the agent is ended and the timer
# kept disabled.
quiet_spamassassin() {
  installed spamassassin || return 0
  local keys=/var/lib/spamassassin/sa-update-keys
  if [ -S "$keys/S.gpg-agent" ] && command -v gpgconf >/dev/null; then
    "${sudo_cmd[@]}" runuser -u debian-spamd -- gpgconf --homedir "$keys" --kill gpg-agent ||
      true
  fi
  if command -v systemctl >/dev/null; then
    "${sudo_cmd[@]}" systemctl disable --quiet spamassassin-maintenance.timer 2>/dev/null || true
  fi
}
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Services that packages would start (proxies, servers) are started by the tests themselves.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$policy"
  made_policy=1
fi
trap '[ $made_policy -eq 1 ] && "${sudo_cmd[@]}" rm -f "$policy"' EXIT
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
quiet_spamassassin
# Servers the tests start themselves with configurations of their own: the system's service is
# never left running or enabled to start at boot.
for service in dovecot prometheus; do
  if [ -e "/lib/systemd/system/$service.service" ] || [ -e "/etc/init.d/$service" ]; then
    "${sudo_cmd[@]}" systemctl disable "$service" >/dev/null 2>&1 || true
    "${sudo_cmd[@]}" update-rc.d "$service" disable >/dev/null 2>&1 || true
    if [ -d /run/systemd/system ]; then
      "${sudo_cmd[@]}" systemctl stop "$service" >/dev/null 2>&1 || true
    else
      "${sudo_cmd[@]}" invoke-rc.d "$service" stop >/dev/null 2>&1 || true
    fi
  fi
done
