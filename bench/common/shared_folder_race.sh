# Sourced by the race scripts run as root: a command run as a given user, and the stage they share.
#
#   as USER CMD...         runs CMD as USER (root runs it directly)
#   race_stage WORK USER   makes WORK (755), a sticky world-writable folder S in it for the attacker,
#                          and USER's private home (0700) in "$home"; both emptied first.

as() { local u=$1; shift; if [ "$u" = root ]; then "$@"; else runuser -u "$u" -- "$@"; fi; }

race_stage() {
  local work=$1 user=$2
  mkdir -p "$work"
  chmod 755 "$work"
  S=$work/S
  home=$work/home-$user
  rm -rf "$S" "$home"
  mkdir -m 1777 "$S"
  mkdir -m 700 "$home"
  chown "$user" "$home"
}
