#!/usr/bin/env bash
# SQLite for 32-bit Windows, built from Debian's own source package of the SQLite this system
# uses on Linux: apt-get source where deb-src is configured, else the package's upstream tarball
# fetched by apt from the Debian archive and checked against the hash of its .dsc. The
# amalgamation is made on this machine (the native configure, tclsh), then compiled with
# mingw-w64 into a static library. Nothing of SQLite is kept in the repository.
#   scripts/windows-sqlite.sh PREFIX    # leaves PREFIX/include/sqlite3.h, PREFIX/lib/libsqlite3.a
set -euo pipefail
prefix=$(realpath -m "${1:-build/windows-sqlite}")
version=3.40.1
debian_version=3.40.1-2+deb12u2
orig=sqlite3_${version}.orig.tar.xz
orig_sha256=aaa776260ab4dc976db34aa7891819484c8676b5b2783123ebc6301e2ca5d655
pool=http://deb.debian.org/debian/pool/main/s/sqlite3

[ -f "$prefix/lib/libsqlite3.a" ] && [ -f "$prefix/include/sqlite3.h" ] && exit 0
work=$prefix/src
rm -rf "$work"
mkdir -p "$work" "$prefix/lib" "$prefix/include"
chmod 755 "$work"  # apt's download user writes here
cd "$work"
if ! apt-get source --download-only "sqlite3=$debian_version" >/dev/null 2>&1; then
  /usr/lib/apt/apt-helper download-file "$pool/$orig" "$work/$orig" "SHA256:$orig_sha256" \
    2>&1 | grep -v "unsandboxed" || true
fi
[ -f "$orig" ] || { echo "windows-sqlite: could not fetch $orig" >&2; exit 1; }
echo "$orig_sha256  $orig" | sha256sum -c --quiet
tar xf "$orig"
mkdir native
(cd native && "../sqlite3-$version/configure" --disable-tcl >/dev/null && make -s sqlite3.c >/dev/null)
# The options of Debian's own build that the address-book library relies on: threads, URI
# file names (immutable=1, readonly_shm=1).
i686-w64-mingw32-gcc-posix -O2 -c native/sqlite3.c -o sqlite3.o \
  -DSQLITE_THREADSAFE=1 -DSQLITE_USE_URI=1 -DSQLITE_ENABLE_COLUMN_METADATA=1 \
  -DSQLITE_DEFAULT_FOREIGN_KEYS=0 -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_ENABLE_DBSTAT_VTAB=1
i686-w64-mingw32-ar rcs "$prefix/lib/libsqlite3.a" sqlite3.o
cp native/sqlite3.h "$prefix/include/"
rm -rf "$work"
echo "windows-sqlite: SQLite $version in $prefix"
