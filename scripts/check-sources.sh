#!/usr/bin/env bash
# Source checks that a compiler does not make: OS headers only in the
# platform backends, every entry point of the export list declared in the
# public header, and a package list for every step of the test command.
# Each message ends with what mends it.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0

os_headers='<(pthread|unistd|fcntl|poll|dirent|fnmatch|semaphore|spawn|signal|netdb|windows|winsock2|ws2tcpip|process)\.h>|<(sys|arpa|netinet)/'
while IFS= read -r hit; do
  echo "OS header outside the platform backend: $hit"
  echo "  fix: move the call into libport/source/os/<platform>/ behind port_os.h"
  status=1
done < <(grep -nE "#include *${os_headers}" libport/source/*.cpp libport/source/*.h || true)

while IFS= read -r name; do
  if ! grep -qE "\\b${name} *\\(|\\b${name};" libport/include/vantrel.h; then
    echo "exported but not declared in vantrel.h: $name"
    echo "  fix: declare $name in libport/include/vantrel.h under its family's banner"
    status=1
  fi
done < <(sed -n '/^EXPORTS/,$p' libport/vantrel.def | sed 's/;.*//' |
         sed -nE 's/^ +([A-Za-z_][A-Za-z0-9_]*)( *= *([A-Za-z_][A-Za-z0-9_]*))?.*$/\1 \3/p' |
         awk '{ print ($2 != "" ? $2 : $1) }' | sort -u)

# Every step of scripts/test.sh, and the demo, installs its packages by name.
steps=$(sed -nE 's/^\[ \$\{#steps\[@\]\} -eq 0 \] && steps=\((.*)\)$/\1/p' scripts/test.sh)
for step in $steps demo; do
  if ! grep -qE "^ +\[${step}\]=" scripts/install-deps.sh; then
    echo "step without a package list in scripts/install-deps.sh: $step"
    echo "  fix: add [${step}]=\"<packages>\" to step_packages in scripts/install-deps.sh"
    status=1
  fi
done

[ $status -eq 0 ] && echo "source checks passed"
exit $status
