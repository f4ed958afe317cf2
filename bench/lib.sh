# Sourced by bench/run and bench/soak, from the top of the tree.
# bench_main PROGRAM JSON [ARG ...]: builds quillmoor-proxy and PROGRAM
# (RelWithDebInfo, in build-bench: the "bench" preset), then runs PROGRAM in a
# private network namespace with only loopback, writing bench/results/JSON.
# Returns PROGRAM's exit status.
bench_main() {
    program=$1
    json=bench/results/$2
    shift 2
    ./scripts/install-deps.sh
    build_dir=build-bench
    cmake --preset bench >/dev/null
    cmake --build --preset bench -j "$(nproc)" --target quillmoor-proxy "$program" >/dev/null
    mkdir -p bench/results
    label="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
    [ -n "$(git status --porcelain -- proxy 2>/dev/null)" ] && label="$label+local changes in proxy/"
    echo "uptime: $(uptime)"
    status=0
    tests/netns-run.sh "$build_dir/bench/$program" --proxy "$build_dir/proxy/quillmoor-proxy" \
        --json "$json" --label "$label" "$@" || status=$?
    echo "uptime: $(uptime)"
    echo "JSON: $json"
    return $status
}
