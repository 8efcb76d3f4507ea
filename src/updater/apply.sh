#!/bin/sh
# Puts a downloaded update in place once the program has quit, starts it and
# removes itself. Arguments: the staged executable, the program's path, the
# id of the running program's process.
src=$1
dst=$2
pid=$3
# A move across file systems copies; the copy goes beside the program first,
# so the program itself is replaced by one rename.
next=${dst%/*}/.lumaret-web_next_$$
i=0
while [ "$i" -lt 30 ]; do
    sleep 0.7
    i=$((i + 1))
    # The new program would find the old one still holding the
    # single-instance lock and hand over to it.
    if kill -0 "$pid" 2>/dev/null; then
        continue
    fi
    if { [ -e "$next" ] || mv -f -- "$src" "$next"; } && mv -f -- "$next" "$dst"; then
        "$dst" </dev/null >/dev/null 2>&1 &
        rm -f -- "$0"
        rmdir -- "${0%/*}" 2>/dev/null
        exit 0
    fi
done
"$dst" </dev/null >/dev/null 2>&1 &
rm -f -- "$0"
exit 1
