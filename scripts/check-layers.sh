#!/usr/bin/env bash
# Checks the layering that layers.txt writes down, on the sources alone (no
# build needed):
# - each layer's line names only layers on lines above it;
# - each file of a layer's folder includes, of the tree, only headers of its
#   own folder and of the layers on its line ("relay/..." from server/ is an
#   error, as is "tests/..." from any layer, or a path out of the folder with
#   "..").
# Prints one line per fault, naming the file and the include, and fails.
#
#   scripts/check-layers.sh [ROOT]   the tree at ROOT (default: this one)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
table=$root/layers.txt
[ -f "$table" ] || { echo "check-layers: $table is missing" >&2; exit 2; }

faults=0
fault() { echo "$*" >&2; faults=$((faults + 1)); }

declare -A uses=()
layers=" "
number=0
while IFS= read -r line; do
    number=$((number + 1))
    line=${line%%#*}
    read -r layer used <<<"$line" || true
    [ -n "$layer" ] || continue
    if [[ $layers == *" $layer "* ]]; then
        fault "layers.txt:$number: $layer has a line already"
        continue
    fi
    for name in $used; do
        [[ $layers == *" $name "* ]] ||
            fault "layers.txt:$number: $layer uses $name, which is no layer above it"
    done
    layers+="$layer "
    uses[$layer]=" $used "
done <"$table"

# The tree's own top folders: an include that starts with one of them is an
# include of the tree, anything else (<boost/...>, <sys/...>) a library's.
folders=" "
for dir in "$root"/*/; do
    folders+="$(basename "$dir") "
done

include='^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]+)[">]'
for layer in $layers; do
    [ -d "$root/$layer" ] || continue
    read -ra allowed <<<"${uses[$layer]}"
    while IFS= read -r hit; do
        file=${hit%%:*}
        rest=${hit#*:}
        number=${rest%%:*}
        line=${rest#*:}
        [[ $line =~ $include ]] || continue
        path=${BASH_REMATCH[1]}
        line=${line#"${line%%[![:space:]]*}"}
        line=${line%"${line##*[![:space:]]}"}
        where="${file#"$root"/}:$number: $line"
        if [[ /$path/ == */../* ]]; then
            fault "$where: a relative path out of its folder; include from the project's root"
            continue
        fi
        [[ $path == */* ]] || continue
        top=${path%%/*}
        [ "$top" = "$layer" ] && continue
        [[ ${uses[$layer]} == *" $top "* ]] && continue
        [[ $folders == *" $top "* ]] || continue
        if [[ $layers == *" $top "* ]]; then
            fault "$where: $layer may not use $top (layers.txt: $layer uses ${allowed[*]:-nothing})"
        else
            fault "$where: $top/ is no layer; $layer may use only layers (layers.txt)"
        fi
    done < <(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.inc' \
                 '^[[:space:]]*#[[:space:]]*include' "$root/$layer" | sort -t: -k1,1 -k2,2n)
done

if [ "$faults" -gt 0 ]; then
    echo "check-layers: $faults fault(s); the layers and what each may use are in layers.txt" >&2
    exit 1
fi
echo "check-layers: every include follows layers.txt"
