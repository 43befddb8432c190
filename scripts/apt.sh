# Sourced by deps.sh and deps-e2e.sh: apt_install PACKAGE... updates the package lists and
# installs the packages, as root or through sudo.
#
# A fresh machine often runs unattended upgrades right after its first boot, and they hold
# apt's locks for minutes. Both steps wait for another apt rather than fail on it, for up to
# APT_LOCK_WAIT seconds (default 900). apt-get install waits by itself (DPkg::Lock::Timeout);
# apt-get update does not wait for the package lists' lock, whatever that option says, so
# it is tried again while that lock is what stops it.
apt_install() {
  local wait=${APT_LOCK_WAIT:-900}
  local sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  echo "$(basename "$0"): installing $*" >&2
  echo "$(basename "$0"): another apt holding the package lock (unattended upgrades) is waited for, up to ${wait} s" >&2
  local deadline=$((SECONDS + wait)) out said=0
  # The lock's message is matched in apt's own words, so apt speaks English here.
  until out=$("${sudo_cmd[@]}" env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get update -q 2>&1); do
    if [[ $out != *"Could not get lock"* ]] || ((SECONDS >= deadline)); then
      printf '%s\n' "$out" >&2
      return 1
    fi
    if ((!said)); then
      echo "$(basename "$0"): the package lists are locked by another apt; waiting" >&2
      said=1
    fi
    sleep 5
  done
  printf '%s\n' "$out"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$wait" \
    install -y -q --no-install-recommends "$@"
}
