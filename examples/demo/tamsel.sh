#!/usr/bin/env bash
# Tamsel on a small tree: the account files of a machine change (alice gets
# a new user id, two groups new group ids), the difference is computed, the
# tree is re-owned from it, and then owners and modes are written into the
# names and read back from them.
#
#   VELTO_BIN_DIR=D   where Tamsel is (default: build/bin of this tree)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELTO_BIN_DIR:-$top/build/bin}

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
info() { printf '   %s\n' "$*"; }
indent() { sed 's/^/     | /'; }
die() { printf '\ndemo failed: %s\n' "$*" >&2; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
  echo "The Tamsel demo changes file owners and must run as root (sudo ./run demo tamsel)." >&2
  exit 1
fi
[ -x "$bin/Tamsel" ] || die "no $bin/Tamsel (./run build makes it)"

work=$(mktemp -d /tmp/velto-tamsel-demo.XXXXXX)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
trap 'echo; echo "interrupted"; exit 130' INT TERM
cd "$work"

# Owners, modes, link targets, one line per entry: what must survive.
listing() { (cd "$1" && find . -printf '%p  %U:%G  %M  %l\n' | sort); }
show_tree() { (cd "$1" && find . -mindepth 1 | sort | xargs ls -lnd --time-style=+) | indent; }

step "1. Account files before and after (ids only; no real account is touched)"
mkdir old new
cat >old/passwd <<'EOF'
root:x:0:0:root:/root:/bin/bash
alice:x:1000:1000:Alice:/home/alice:/bin/bash
bob:x:1002:100:Bob:/home/bob:/bin/bash
carol:x:1003:100:Carol:/home/carol:/bin/bash
EOF
cat >old/group <<'EOF'
root:x:0:
users:x:100:bob,carol
alice:x:1000:
staff:x:50:alice
EOF
sed -e 's/^alice:x:1000:1000:/alice:x:1001:1001:/' old/passwd >new/passwd
sed -e 's/^users:x:100:/users:x:200:/' -e 's/^alice:x:1000:/alice:x:1001:/' old/group >new/group
info "passwd, old -> new:"
diff old/passwd new/passwd | grep '^[<>]' | indent || true
info "group, old -> new:"
diff old/group new/group | grep '^[<>]' | indent || true

step "2. The difference file: Tamsel -create-diff -old-dir old -new-dir new -file-diff ids.json"
"$bin/Tamsel" -create-diff -old-dir old -new-dir new -file-diff ids.json
indent <ids.json
info "(bob, carol, root and staff kept their ids, so they are not in it)"

step "3. A tree owned under the old ids"
mkdir -p tree/home/alice tree/home/bob tree/srv/shared tree/usr/bin
echo "alice's notes" >tree/home/alice/notes.txt
ln tree/home/alice/notes.txt tree/home/alice/notes.hardlink
ln -s notes.txt tree/home/alice/latest
echo "bob's todo" >tree/home/bob/todo.txt
echo "team data" >tree/srv/shared/data.csv
printf '#!/bin/sh\necho hi\n' >tree/usr/bin/alice-tool
chown -R 1000:1000 tree/home/alice
chown -h 1000:1000 tree/home/alice/latest
chown -R 1002:100 tree/home/bob
chown 1003:100 tree/srv/shared tree/srv/shared/data.csv
chown 1000:50 tree/usr/bin/alice-tool
chmod 4750 tree/usr/bin/alice-tool
chmod 2775 tree/srv/shared
show_tree tree
info "notes.txt and notes.hardlink are one file (hard link); latest is a symbolic link;"
info "alice-tool is set-user-id; srv/shared is set-group-id"
listing tree >before-change.txt

step "4. Re-owning by the difference: Tamsel -from-file -file-diff ids.json -path tree"
info "each record: old uid:gid -> new uid:gid, then the path"
"$bin/Tamsel" -from-file -file-diff ids.json -path tree >records.txt
sed '/^$/d' records.txt | sort -k4 | indent
info "notes.txt is the same file as notes.hardlink and was re-owned once, under one name"
show_tree tree
info "set-user-id bit kept: $(stat -c '%A %u:%g' tree/usr/bin/alice-tool)"
info "the symbolic link itself is re-owned too (never followed): $(stat -c '%u:%g' tree/home/alice/latest)"
info "the journal ids.json.journal marks the run finished; the same command again changes nothing"
listing tree >after-change.txt
[ "$(stat -c %u tree/home/alice/notes.txt)" = 1001 ] || die "alice's file was not re-owned"
[ "$(stat -c %g tree/home/bob/todo.txt)" = 200 ] || die "the users group was not re-owned"
[ -u tree/usr/bin/alice-tool ] || die "the set-user-id bit was lost"
[ "$(stat -c %u tree/home/alice/latest)" = 1001 ] || die "the symbolic link was not re-owned"

step "5. Encoding owners and modes into the names: Tamsel -encoding -path tree"
"$bin/Tamsel" -encoding -path tree
encoded=$(find . -maxdepth 1 -name '\[*\]tree' -printf '%f\n')
[ -n "$encoded" ] || die "the tree's own name was not encoded"
info "names are now [GID:UID:MODE]name, the tree's own name too:"
(cd "$encoded" && find . | sort) | sed "s|^\.|$encoded|" | indent

step "6. Owners and modes lost in transit: everything but the link made root's, mode 0600/0700"
find "$encoded" ! -type l -exec chown 0:0 {} + -exec chmod u+rwX,go-rwx,-s {} +
info "(symbolic links carry no encoded name; Tamsel leaves them as they are)"
show_tree "$encoded"

step "7. Decoding: Tamsel -decoding -path '$encoded'"
"$bin/Tamsel" -decoding -path "$encoded"
[ -d tree ] || die "the tree's own name was not decoded"
show_tree tree
listing tree >after-decode.txt
if diff -u after-change.txt after-decode.txt >restore.diff; then
  info "names, owners, modes and links are exactly as before encoding"
else
  indent <restore.diff
  die "decoding did not restore the tree"
fi

step "Done: the tree was re-owned from the generated difference, encoded and restored"
