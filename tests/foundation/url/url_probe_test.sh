#!/bin/sh
# Pipes two lines through url-probe and compares the answer line by line.
set -eu
probe="$1"
actual=$(printf '%s\n' \
  '{"input": "../b?x=1#y", "base": "zorvi://notes/42/a"}' \
  '{"input": "https://exa mple.org/"}' | "$probe")
expected='{"hash":"#y","host":"notes","hostname":"notes","href":"zorvi://notes/b?x=1#y","origin":"null","password":"","pathname":"/b","port":"","protocol":"zorvi:","search":"?x=1","username":""}
{"failure":true}'
if [ "$actual" != "$expected" ]; then
  printf 'expected:\n%s\nactual:\n%s\n' "$expected" "$actual" >&2
  exit 1
fi
