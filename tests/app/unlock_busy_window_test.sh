#!/usr/bin/env bash
# CTest entry: unlock_busy_window_test.sh APP FAKES HARNESS PROVIDER_PORT GUARD
# The busy unlock rounds in a private desktop of a laptop's screen size.
here=$(cd "$(dirname "$0")" && pwd)
export ORVANE_TEST_SCREEN=${ORVANE_TEST_SCREEN:-1440x900}
exec "$here/../whole_app/whole_app_session.sh" "$here/unlock_busy_window_test.py" "$@"
