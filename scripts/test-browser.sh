#!/usr/bin/env bash
# The example CGI module in a real browser: builds examples/cgi_form in the
# default build, serves it with lighttpd and has headless Chromium fill in
# its form and send it by GET and by POST (tests/browser/cgi_form_browser.py).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh browser
cmake --preset default >/dev/null
cmake --build --preset default --target cgi_form
python3 tests/browser/cgi_form_browser.py build/default/examples/cgi_form
