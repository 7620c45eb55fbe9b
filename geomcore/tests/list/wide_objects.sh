#!/bin/sh
# wide_objects.sh NM OBJDUMP OBJECT...: each object compiled for a wide level
# defines no global function (one the linker could share with baseline
# objects, an inline function or a template instance, would run their
# callers on AVX-512), only its table of kernels and such data as the
# compiler adds, and holds no fused multiply-add (which would round once
# where the formulas round twice).
nm=$1 objdump=$2
shift 2
status=0
for object in "$@"; do
    shared=$("$nm" --defined-only "$object" | awk '$2 ~ /^[TWiu]$/ { print $3 }')
    if [ -n "$shared" ]; then
        echo "$object defines symbols other objects may share:"
        echo "$shared"
        status=1
    fi
    fused=$("$objdump" -d "$object" | grep -E '[[:space:]]vf(n)?m(add|sub)' | head -5)
    if [ -n "$fused" ]; then
        echo "$object contains fused multiply-adds:"
        echo "$fused"
        status=1
    fi
done
exit $status
