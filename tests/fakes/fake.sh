# Shared by the fake programs in this folder; sourced, not run.
#
# Every call is appended to the file named by SW_FAKE_LOG as NUL-terminated
# fields: program name, working folder, argument count, each argument, the
# byte count of standard input, then those bytes. Arguments may hold any
# byte but NUL, so the record reads back unambiguously.
#
# Answers come from a cases folder (one sub-folder per case, tried in name
# order): "when" holds a shell pattern matched against the arguments joined
# by single spaces; "stdout" and "stderr" are printed; "status" is the exit
# status (0 when absent).

fake_record() {
    fake_name=$1
    shift
    [ -n "${SW_FAKE_LOG:-}" ] || return 0
    fake_in=$(mktemp) || exit 1
    fake_rec=$(mktemp) || exit 1
    cat >"$fake_in"
    {
        printf '%s\0%s\0%s\0' "$fake_name" "$(pwd)" "$#"
        [ "$#" -gt 0 ] && printf '%s\0' "$@"
        printf '%s\0' "$(wc -c <"$fake_in" | tr -d ' ')"
        cat "$fake_in"
    } >"$fake_rec"
    # One append of the whole record, so calls made at the same time do
    # not interleave their fields.
    cat "$fake_rec" >>"$SW_FAKE_LOG"
    rm -f "$fake_in" "$fake_rec"
}

# Exits with the first matching case's answer; returns when none matches.
fake_answer() {
    fake_cases=$1
    shift
    [ -n "$fake_cases" ] && [ -d "$fake_cases" ] || return 0
    fake_joined="$*"
    for fake_case in "$fake_cases"/*/; do
        [ -f "$fake_case/when" ] || continue
        fake_pattern=$(cat "$fake_case/when")
        # The pattern is left unquoted on purpose: it is a glob.
        case "$fake_joined" in
        $fake_pattern)
            [ -f "$fake_case/stdout" ] && cat "$fake_case/stdout"
            [ -f "$fake_case/stderr" ] && cat "$fake_case/stderr" >&2
            fake_status=0
            [ -f "$fake_case/status" ] && fake_status=$(cat "$fake_case/status")
            exit "$fake_status"
            ;;
        esac
    done
}
