#!/usr/bin/env bash
# Unpacks the Debian package into a scratch root and checks what an operator
# relies on: the binaries (stripped, and the ones built), the unit, the
# contrib files and docs, manual pages that carry every option --help names,
# the copyright file, a changelog whose latest entry is the package's
# version, the maintainer scripts, a Depends line that names the shared
# libraries kavod links; then lintian, which must report no error and no
# warning (a tag the package must keep goes into an overrides file, with its
# reason as the comment above it).
# Usage: package_test.sh DEB VERSION KAVOD [KAVOCTL]
set -euo pipefail
deb=$1 version=$2 kavod=$3 kavoctl=${4:-}
[[ -f $deb ]] || { echo "SKIP: $deb was not built (see ops.debian_package_build)" >&2; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0
check() { if ! eval "$1"; then echo "FAIL: $2" >&2; fail=1; fi; }

root=$scratch/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$scratch/control"

for f in usr/bin/kavod usr/lib/systemd/system/kavod.service \
  usr/share/kavo/prometheus/prometheus.yml usr/share/kavo/prometheus/kavo.rules.yml \
  usr/share/kavo/prometheus/kavo.rules.test.yml usr/share/kavo/grafana/kavo.json \
  usr/share/kavo/nginx/kavo.conf usr/share/doc/kavo/README.md usr/share/doc/kavo/operations.md \
  usr/share/doc/kavo/scaling.md usr/share/doc/kavo/openapi.yaml usr/share/doc/kavo/copyright \
  usr/share/doc/kavo/changelog.gz usr/share/man/man8/kavod.8.gz; do
  check "[[ -f '$root/$f' ]]" "package lacks /$f"
done
check "grep -q '^ExecStart=/usr/bin/kavod\\b' '$root/usr/lib/systemd/system/kavod.service'" \
  "unit does not start /usr/bin/kavod"

# The packaged binaries are the built ones, stripped of their symbols.
binaries=("$kavod")
[[ -n $kavoctl ]] && binaries+=("$kavoctl")
for built in "${binaries[@]}"; do
  name=$(basename "$built")
  packaged=$root/usr/bin/$name
  check "[[ -x '$packaged' ]]" "package lacks /usr/bin/$name"
  [[ -x $packaged ]] || continue
  strip -o "$scratch/$name.stripped" "$built"
  check "cmp -s '$packaged' '$scratch/$name.stripped'" "/usr/bin/$name is not the built $name, stripped"
  check "! file -b '$packaged' | grep -q 'not stripped'" "/usr/bin/$name is not stripped"
done

# Each manual page is made from its program's --help: every long option the
# help names must be in the page.
pages=("$kavod:man8/kavod.8.gz")
[[ -n $kavoctl ]] && pages+=("$kavoctl:man1/kavoctl.1.gz")
for entry in "${pages[@]}"; do
  program=${entry%%:*} page=$root/usr/share/man/${entry#*:}
  check "[[ -f '$page' ]]" "package lacks /usr/share/man/${entry#*:}"
  [[ -f $page ]] || continue
  text=$(zcat "$page" | sed 's/\\-/-/g')
  check "grep -q '^\\.TH \"\\?$(basename "$program" | tr a-z A-Z)' <<<\"\$text\"" "$page has no .TH title"
  check "grep -qF '$version' <<<\"\$text\"" "$page does not name version $version"
  while read -r option; do
    check "grep -qF -- '$option' <<<\"\$text\"" "$page lacks $option, which --help names"
  done < <("$program" --help | grep -oE -- '--[a-z][a-z-]+' | sort -u)
  for section in ENVIRONMENT FILES SIGNALS 'SEE ALSO'; do
    check "grep -q '^\.SH \"\?$section' <<<\"\$text\"" "$page has no $section section"
  done
  # Every variable --help names is explained under ENVIRONMENT.
  environment=$(sed -n '/^\.SH "\?ENVIRONMENT/,/^\.SH/p' <<<"$text")
  while read -r variable; do
    check "grep -qF -- '$variable' <<<\"\$environment\"" "$page: ENVIRONMENT lacks $variable"
  done < <("$program" --help | grep -oE 'Env:[A-Z_]+' | cut -d: -f2 | sort -u)
  # Each example is a line of its own when the page is read.
  while read -r example; do
    check "MANWIDTH=200 man -l '$page' 2>/dev/null | grep -qE '^ +$example\$'" \
      "$page: the example '$example' does not stand on a line of its own"
  done < <(sed -n '/^\.SH "\?EXAMPLES/,/^\.SH/p' <<<"$text" | grep '^kavo' | sed 's/[][\.*^$]/\\&/g')
done

if [[ -n $kavoctl ]]; then
  completion=$root/usr/share/bash-completion/completions/kavoctl
  check "[[ -f '$completion' ]]" "package lacks /usr/share/bash-completion/completions/kavoctl"
  check "bash -c 'source \"\$0\" && complete -p kavoctl' '$completion' >/dev/null 2>&1" \
    "the packaged completion does not complete kavoctl"
fi

field() { dpkg-deb -f "$deb" "$1"; }
check "[[ \$(field Package) == kavo ]]" "Package is not kavo"
check "[[ \$(field Version) == '$version' ]]" "Version is $(field Version), not $version"
check "[[ \$(field Architecture) == \$(dpkg --print-architecture) ]]" "Architecture is not the build's"
latest=$(zcat "$root/usr/share/doc/kavo/changelog.gz" | dpkg-parsechangelog -l - -S Version 2>/dev/null || true)
check "[[ '$latest' == '$version' ]]" "the changelog's latest entry is '$latest', not $version"
depends=$(field Depends)
echo "Depends: $depends"
check "grep -q '\\badduser\\b' <<<'$depends'" "Depends lacks adduser"
# Every shared library kavod needs must be covered by a package in Depends.
while read -r lib; do
  pkg=$(dpkg -S "$lib" 2>/dev/null | head -1 | cut -d: -f1) || true
  [[ -z $pkg ]] && continue
  check "grep -q '\\b${pkg}\\b' <<<'$depends'" "Depends lacks $pkg (for $lib)"
done < <(ldd "$kavod" | awk '$3 ~ /^\// {print $3}' | xargs -r realpath | sort -u)

check "[[ -x '$scratch/control/postinst' ]] && grep -q 'adduser --system' '$scratch/control/postinst'" \
  "postinst does not make the system user"
check "[[ -x '$scratch/control/prerm' && -x '$scratch/control/postrm' ]]" "prerm or postrm missing"

if command -v lintian >/dev/null; then
  # Overridden tags are listed too; an override that no longer matches
  # anything is reported.
  report=$(lintian --fail-on none --show-overrides "$deb" 2>&1 | grep -v '^running with root' || true)
  echo "lintian:"
  sed 's/^/  /' <<<"$report"
  check "! grep -qE '^[EW]: ' <<<\"\$report\"" "lintian reports errors or warnings"
  check "! grep -q 'unused-override\\|mismatched-override' <<<\"\$report\"" "a lintian override matches nothing"
else
  echo "lintian not installed (scripts/install-deps.sh): its check is left out" >&2
  fail=1
fi

if ((fail)); then
  echo "--- contents"
  dpkg-deb -c "$deb"
  exit 1
fi
echo "package $(basename "$deb") holds what it should"
