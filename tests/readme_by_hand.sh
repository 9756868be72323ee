#!/usr/bin/env bash
# Runs the steps under "## Using it by hand" in README.md exactly as they stand there, as they would run pasted
# into a fresh shell in the checkout, then stops the test service they started. The README cannot drift from
# the program that way. Usage: tests/readme_by_hand.sh CHECKOUT (its build/ holds the program).
set -euo pipefail
cd "$1"

# The section's first indented block, its blank lines included.
steps=$(awk '
  /^## / { inside = $0 == "## Using it by hand"; next }
  inside && /^    / { sub(/^    /, ""); print; found = 1; next }
  inside && found && NF { exit }
  inside && found { print }
' README.md)
if [[ -z $steps ]]; then
  echo "README.md holds no steps under \"## Using it by hand\""
  exit 1
fi

scratch=$(mktemp -d)
group=
stop() {
  if [[ -n $group ]]; then
    kill -- "-$group" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap stop EXIT

# A fresh shell: no key or server of the caller's; what the steps make goes into the scratch folder. A group of
# its own, so the service the steps started in the background goes with it.
env -u VELMORIX_KEY -u VELMORIX_SERVER TMPDIR="$scratch" setsid bash -euo pipefail -c "$steps" \
  </dev/null >"$scratch/out" 2>"$scratch/err" &
group=$!
status=0
wait "$group" || status=$?
kill -- "-$group" 2>/dev/null || true
for _ in $(seq 50); do
  kill -0 -- "-$group" 2>/dev/null || break
  sleep 0.1
done
still=$(kill -0 -- "-$group" 2>/dev/null && echo yes || true)
group=

problems=()
((status == 0)) || problems+=("they ended with status $status")
grep -qx "The files came back unchanged." "$scratch/out" || problems+=("they did not say that the files came back")
[[ -z $still ]] || problems+=("the test service still runs")
if ((${#problems[@]})); then
  (IFS=';' && echo "the README's steps by hand failed: ${problems[*]}")
  echo "--- the steps"
  printf '%s\n' "$steps"
  echo "--- standard output"
  cat "$scratch/out"
  echo "--- standard error"
  cat "$scratch/err"
  exit 1
fi
echo "the README's steps by hand work as written"
