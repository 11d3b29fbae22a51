#!/usr/bin/env bash
# Runs an integration test program (the arguments) against the MariaDB
# server ctest allotted to it. scripts/test starts the servers, writes each
# one's environment to $FORUMSYNC_TEST_SERVERS/<id>/env and lists them in
# the resource file it gives ctest, which names the allotted server in
# CTEST_RESOURCE_GROUP_0_<TYPE> ("id:<id>,slots:1"). Without an allotment
# (test discovery, a plain ctest run) the environment stays as it is.
alloc=${CTEST_RESOURCE_GROUP_0_SHARED_SERVERS:-${CTEST_RESOURCE_GROUP_0_OWN_SERVERS:-}}
if [ -n "$alloc" ] && [ -n "${FORUMSYNC_TEST_SERVERS:-}" ]; then
  id=${alloc#id:}
  id=${id%%,*}
  # shellcheck disable=SC1090
  . "$FORUMSYNC_TEST_SERVERS/$id/env" || { echo "on_server.sh: no server $id" >&2; exit 1; }
fi
exec "$@"
