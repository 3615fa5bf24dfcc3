# Sourced by scripts/test and scripts/demo: installs the Debian packages they
# need, skipping those already present. apt is only touched when something is
# missing, and the i386 architecture (for wine32) is only added when absent.
#
#   kestrun_need_packages PACKAGE...     (e.g. cmake wine32:i386)

kestrun_need_packages() {
  local missing=() pkg status
  for pkg in "$@"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      echo "missing packages: ${missing[*]}; run as root or install them" >&2
      return 1
    fi
  fi

  local need_i386=0
  for pkg in "${missing[@]}"; do
    case "$pkg" in *:i386) need_i386=1 ;; esac
  done
  if [ "$need_i386" -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "== adding the i386 architecture (for wine32)"
    "${sudo[@]}" dpkg --add-architecture i386
  fi

  echo "== installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" </dev/null
}
