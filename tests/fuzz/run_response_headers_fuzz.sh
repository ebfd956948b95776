#!/usr/bin/env bash
# The public-cloud response-header fuzz target alone.
#   tests/fuzz/run_response_headers_fuzz.sh         smoke run, 20 seconds
#   tests/fuzz/run_response_headers_fuzz.sh 3600    a longer run, in seconds
exec "$(dirname "$0")/fuzz.sh" "${1:-20}" response_headers
