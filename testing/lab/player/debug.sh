#!/bin/sh
# One command line at a time from the second serial port, each answered with
# its output and a last line "@@debug <token> <status>" (the token is the
# line's first word).
while read -r token line; do
    sh -c "$line" </dev/null 2>&1
    echo "@@debug $token $?"
done
