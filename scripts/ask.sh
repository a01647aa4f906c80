# SPDX-License-Identifier: MIT
# Sourced by the demonstration scripts. ask LINE sends one request line to the host that
# reads file descriptor 3 and prints the answer line it writes to the file "answers" (in the
# current folder).
ask() {
    local before
    before=$(wc -l <answers)
    printf '%s\n' "$*" >&3
    for _ in $(seq 100); do
        [ "$(wc -l <answers)" -gt "$before" ] && break
        sleep 0.05
    done
    printf '    request: %s\n    answer:  %s\n' "$*" "$(tail -n 1 answers)"
}
