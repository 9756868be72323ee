#!/bin/sh
# Runs the command line given, Wine starting the launcher ("wine64 wine_launcher.exe ARGS..."), and ends as it
# ends; or with the launcher's not-started status, 125, when Wine did not start the launcher at all: Wine then
# ends with 1 and says nothing, and only the file that the launcher writes first tells the two apart.
marker=$(mktemp) || exit 125
VELMORIX_LAUNCHER_STARTED=$marker "$@"
status=$?
if [ ! -s "$marker" ]; then
  status=125
fi
rm -f "$marker"
exit "$status"
