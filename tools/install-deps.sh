#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are not yet
# installed; does nothing (and needs no root) when all are present.
#   tools/install-deps.sh PACKAGE...
#   tools/install-deps.sh --locales NAME...   (e.g. de_DE.UTF-8; needs the
#                                              locales package's sources)
set -euo pipefail
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

if [ "${1:-}" = "--locales" ]; then
  shift
  for name in "$@"; do
    # locale -a spells de_DE.UTF-8 as de_DE.utf8.
    wanted=$(echo "$name" | sed 's/\.UTF-8$/.utf8/I')
    locale -a 2>/dev/null | grep -qix "$wanted" && continue
    echo "Making locale: $name"
    $sudo localedef -i "${name%%.*}" -c -f UTF-8 "$name"
  done
  exit 0
fi

missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
