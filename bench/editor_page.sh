#!/usr/bin/env bash
# The editor page with 500 clips against 5 clips (see bench/editor_page.mjs).
# Usage: bench/editor_page.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
node bench/editor_page.mjs "${1:-build}"
