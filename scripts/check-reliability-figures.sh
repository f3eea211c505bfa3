#!/usr/bin/env bash
# Checks that every figure docs/reliability.md quotes ("`name=value`" or "`name>=value`") matches
# one the reliability runs printed as "FIGURE name=value". Usage: <document> <figures file>
# The figures are measurements (runs, calls, cycles, memory, time), never counts of tests: a
# test added must not need a document changed.
set -euo pipefail
doc=$1
figures=$2
status=0
while read -r claim; do
    name=${claim%%[>=]*}
    if [[ $claim == *">="* ]]; then op=">="; want=${claim#*>=}; else op="="; want=${claim#*=}; fi
    got=$(grep -E "^$name=" "$figures" | tail -1 | cut -d= -f2- || true)
    if [[ -z $got ]]; then
        echo "not measured in this run: $claim"; continue
    fi
    if [[ $op == "=" && $got != "$want" ]] || [[ $op == ">=" && $got -lt $want ]]; then
        echo "docs say $claim, measured $name=$got"; status=1
    fi
done < <(grep -oE '`[a-z_]+>?=[0-9]+`' "$doc" | tr -d '`')
[[ $status == 0 ]] && echo "docs/reliability.md agrees with the measured figures"
exit $status
