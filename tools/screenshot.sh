#!/usr/bin/env bash
# Renders the window offscreen into docs/window.png (build first: cmake --build build).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build --target korrin-screenshot
QT_QPA_PLATFORM=offscreen build/tools/korrin-screenshot docs/window.png
