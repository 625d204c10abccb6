#!/usr/bin/env bash
# Lints docs/openapi.yaml with an independent validator, Redocly's CLI
# (its recommended rules, tests/ops/redocly.yaml), so the document stays
# valid OpenAPI 3.1 beyond what openapi_test.py checks against the node.
# The CLI is installed once with npm into KAVO_TEST_CACHE (default
# /var/cache/kavo-tests/npm) at a fixed version; without npm or the npm
# registry the test skips and says so.
# Usage: openapi_lint.sh OPENAPI_YAML
set -euo pipefail
doc=$1
here=$(cd "$(dirname "$0")" && pwd)
version=1.34.21  # the last line that runs on Debian 12's Node.js 18
prefix=${KAVO_TEST_CACHE:-/var/cache/kavo-tests}/npm
redocly=$prefix/node_modules/.bin/redocly
command -v npm >/dev/null || { echo "SKIP: npm not installed (scripts/install-deps.sh)" >&2; exit 77; }
mkdir -p "$prefix"
(
  flock 9
  installed=$(node -p "require('$prefix/node_modules/@redocly/cli/package.json').version" 2>/dev/null || true)
  if [[ $installed != "$version" ]]; then
    echo "installing @redocly/cli@$version into $prefix"
    if ! timeout 240 npm install --prefix "$prefix" --no-audit --no-fund --loglevel=error \
      "@redocly/cli@$version" >"$prefix/install.log" 2>&1; then
      tail -n 20 "$prefix/install.log"
      echo "SKIP: could not install @redocly/cli from the npm registry" >&2
      exit 77
    fi
  fi
) 9>"$prefix/.lock"
# Redocly asks its telemetry server otherwise.
export REDOCLY_TELEMETRY=off
exec "$redocly" lint --config "$here/redocly.yaml" --format=stylish "$doc"
