#!/usr/bin/env bash
# CTest entry: whole_app_test.sh APP FAKES PROVIDER_PORT
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/whole_app_session.sh" "$here/whole_app_test.py" "$@"
