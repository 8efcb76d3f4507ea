#!/bin/sh
# Puts an update in place once the program has quit, starts it and removes
# itself. Arguments: the staged executable, the program's path, the id of the
# running program's process, the copy of the update that the program made
# beside itself, that copy's size in bytes and its SHA-256 digest.
src=$1
dst=$2
pid=$3
next=$4
size=$5
sha256=$6

# The copy replaces the program only as the program checked it. It lies in
# the program's own folder, so putting it in place is one rename, which
# either happens whole or not at all.
checked() {
    [ -f "$next" ] && [ ! -h "$next" ] || return 1
    [ "$(stat -c %s -- "$next")" = "$size" ] || return 1
    sum=$(sha256sum <"$next") || return 1
    [ "${sum%% *}" = "$sha256" ]
}

i=0
while [ "$i" -lt 30 ]; do
    sleep 0.7
    i=$((i + 1))
    # The new program would find the old one still holding the
    # single-instance lock and hand over to it.
    if kill -0 "$pid" 2>/dev/null; then
        continue
    fi
    if ! checked; then
        break
    fi
    if mv -f -- "$next" "$dst"; then
        rm -f -- "$src"
        "$dst" </dev/null >/dev/null 2>&1 &
        rm -f -- "$0"
        rmdir -- "${0%/*}" 2>/dev/null
        exit 0
    fi
done
# Whatever went wrong, the old program is still in place.
rm -f -- "$next"
"$dst" </dev/null >/dev/null 2>&1 &
rm -f -- "$0"
exit 1
