#!/bin/sh
# Builds the front end for embedding; installs its packages when they are
# missing or older than the lock file. Usage: npm_build.sh <frontend dir> [origin file]
# (the file holds the maker's web origin that the page links to).
set -eu
if [ -n "${2:-}" ]; then
  PELORINE_WEB_ORIGIN=$(cat "$2")
  export PELORINE_WEB_ORIGIN
fi
cd "$1"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
npm run build
