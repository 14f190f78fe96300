#!/usr/bin/env bash
# Builds everything and runs every test: CTest for the core, Vitest and
# Playwright for the page. Exits non-zero when anything fails.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh || exit 1
cmake --preset default >/dev/null || exit 1
cmake --build --preset default -j"$(nproc)" || exit 1

status=0
ctest --preset default -j"$(nproc)" --timeout 600 || status=1

if [[ -f web/package.json ]]; then
  (cd web && npm test) || status=1
  if grep -q '"test:e2e"' web/package.json; then
    # The page tests run against the page the build just embedded.
    (cd web && ORVANE_PAGE_DIST="$PWD/../build/web/dist" npm run test:e2e) || status=1
  fi
fi

if ((status == 0)); then echo "all test suites passed"; else echo "some tests FAILED" >&2; fi
exit "$status"
