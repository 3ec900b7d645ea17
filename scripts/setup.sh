#!/usr/bin/env bash
# Installs the Debian packages of scripts/packages.txt that are missing and, for the test list,
# fetches the Exim package the tests run from an unpacked tree. Non-interactive.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
list=${1:-$here/packages.txt}

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$list" | grep -v '^$')
missing=()
for pkg in "${wanted[@]}"; do
  installed "$pkg" || missing+=("$pkg")
done

# The mail servers of the tests (and the proxies) are started by the tests themselves, on
# loopback ports, from their own configuration. A package this script installed must not leave
# its service running or enabled on the machine: starts are refused while it installs, and the
# units and init scripts it ships are disabled (and stopped, under a running systemd) afterwards.
quiet_services() {
  local pkg units=() scripts=() unit name
  for pkg in "$@"; do
    mapfile -t -O "${#units[@]}" units < <(dpkg-query -L "$pkg" 2>/dev/null |
      grep -E '^/(usr/)?lib/systemd/system/[^/@]+\.(socket|service|timer)$' || true)
    mapfile -t -O "${#scripts[@]}" scripts < <(dpkg-query -L "$pkg" 2>/dev/null |
      grep -E '^/etc/init\.d/[^/]+$' || true)
  done
  if command -v systemctl >/dev/null; then
    for unit in "${units[@]}"; do
      name=$(basename "$unit")
      if [ -d /run/systemd/system ] && systemctl is-active -q "$name" 2>/dev/null; then
        "${sudo_cmd[@]}" systemctl stop "$name" || true
      fi
      # Offline (a chroot or container without systemd) this edits the links only.
      if [ "$(systemctl is-enabled "$name" 2>/dev/null)" = enabled ]; then
        "${sudo_cmd[@]}" systemctl disable -q "$name" || true
      fi
    done
  fi
  if command -v update-rc.d >/dev/null; then
    for unit in "${scripts[@]}"; do
      "${sudo_cmd[@]}" update-rc.d "$(basename "$unit")" disable >/dev/null 2>&1 || true
    done
  fi
}

# The tests score mails with spamassassin's packaged rules alone (-L): no daemon of it may stay.
# Its set-up imports the rule-update keys with a gpg-agent that it leaves running; the agent is
# ended (its daily rule update timer is disabled with the other units above).
quiet_spamassassin() {
  installed spamassassin || return 0
  local keys=/var/lib/spamassassin/sa-update-keys
  if [ -S "$keys/S.gpg-agent" ] && command -v gpgconf >/dev/null; then
    "${sudo_cmd[@]}" runuser -u debian-spamd -- gpgconf --homedir "$keys" --kill gpg-agent ||
      true
  fi
}

install_missing() {
  echo "setup: installing ${missing[*]}"
  # Postfix is only a program the tests run with their own configuration directory: the
  # machine's own mail set-up stays as it is ("No configuration": no main.cf is written).
  echo 'postfix postfix/main_mailer_type select No configuration' |
    "${sudo_cmd[@]}" debconf-set-selections
  # A policy-rc.d that refuses every start (exit 101). One that is already there and refuses is
  # kept; one that would allow starts is set aside for the install and put back afterwards.
  local policy=/usr/sbin/policy-rc.d saved=/usr/sbin/policy-rc.d.qvx-saved made=0 rc=0
  if [ -e "$policy" ]; then
    "$policy" postfix start >/dev/null 2>&1 || rc=$?
    if [ "$rc" -ne 101 ]; then
      "${sudo_cmd[@]}" mv "$policy" "$saved"
      made=2
    fi
  else
    made=1
  fi
  if [ "$made" -ne 0 ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
  fi
  restore_policy() {
    if [ "$made" -ne 0 ]; then "${sudo_cmd[@]}" rm -f "$policy"; fi
    if [ "$made" -eq 2 ]; then "${sudo_cmd[@]}" mv "$saved" "$policy"; fi
    made=0
  }
  trap restore_policy EXIT
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
  quiet_services "${missing[@]}"
  quiet_spamassassin
  restore_policy
  trap - EXIT
}

# Exim and Postfix conflict as mail transport agents, so Exim is not installed: its daemon
# package is downloaded and unpacked into a machine-wide cache, and tests/support/exim_harness
# runs /usr/sbin/exim4 from that tree (QVX_EXIM_ROOT overrides the folder it looks in).
exim_cache=/var/cache/quenvarox-tests/exim4
fetch_exim() {
  local want have tmp
  want=$(apt-cache policy exim4-daemon-light 2>/dev/null | awk '/Candidate:/{print $2}')
  have=$(cat "$exim_cache/version" 2>/dev/null || true)
  if [ -x "$exim_cache/root/usr/sbin/exim4" ]; then
    # Kept while the archive offers no other version (or cannot be asked).
    case $want in "" | "(none)" | "$have") return 0 ;; esac
  fi
  if [ -z "$want" ] || [ "$want" = "(none)" ]; then
    "${sudo_cmd[@]}" apt-get update -qq
  fi
  echo "setup: fetching exim4-daemon-light into $exim_cache"
  tmp=$(mktemp -d)
  # As root, apt downloads as its own user, which must be able to write there.
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$tmp"; fi
  (cd "$tmp" && apt-get download -qq exim4-daemon-light </dev/null)
  "${sudo_cmd[@]}" rm -rf "$exim_cache"
  "${sudo_cmd[@]}" mkdir -p "$exim_cache/root"
  "${sudo_cmd[@]}" cp "$tmp"/exim4-daemon-light_*.deb "$exim_cache/"
  "${sudo_cmd[@]}" dpkg-deb -x "$exim_cache"/exim4-daemon-light_*.deb "$exim_cache/root"
  dpkg-deb -f "$tmp"/exim4-daemon-light_*.deb Version |
    "${sudo_cmd[@]}" tee "$exim_cache/version" >/dev/null
  rm -rf "$tmp"
}

if [ ${#missing[@]} -gt 0 ]; then install_missing; fi
if [ "$list" = "$here/packages.txt" ]; then fetch_exim; fi
