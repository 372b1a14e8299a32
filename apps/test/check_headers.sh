#!/bin/sh
# Compiles each module-side header alone, then the firmware's layout of the
# kernel-call records, with the module's compiler and flags.
# Usage: check_headers.sh LAYOUT_PROGRAM OUT_DIR -- CC FLAGS... -- HEADER...
set -e
layout=$1 out=$2
shift 3
cc=
while [ "$1" != "--" ]; do cc="$cc $1"; shift; done
shift
for h in "$@"; do
  printf '#include "%s"\ntypedef int hx_header_alone;\n' "$h" | $cc -fsyntax-only -x c - ||
    { echo "$h does not compile alone as C11 for the module side"; exit 1; }
done
"$layout" >"$out/app_layout_check.c"
$cc -fsyntax-only "$out/app_layout_check.c" ||
  { echo "a kernel-call record is laid out apart from the firmware's"; exit 1; }
echo "$# headers and the kernel-call records checked"
