# bash completion for endsnip: a file, then -p; or -? alone.
_endsnip() {
  local word="${COMP_WORDS[COMP_CWORD]}"
  COMPREPLY=()
  case "$COMP_CWORD" in
    1)
      # Any other word is a file name, which readline's own completion finds. The usage
      # option goes in quoted, so that no file name that matches -? stands in for it.
      if [[ "$word" == -* ]] && [[ "-?" == "$word"* || "-\?" == "$word"* ]]; then
        COMPREPLY=('-\?')
      fi
      ;;
    2)
      if [[ "${COMP_WORDS[1]}" != "-?" && "${COMP_WORDS[1]}" != "-\?" && "${COMP_WORDS[1]}" != "/?" &&
            "-p" == "$word"* ]]; then
        COMPREPLY=("-p")
      fi
      # Nothing but the option comes second.
      compopt +o default 2>/dev/null || true
      ;;
    *)
      compopt +o default 2>/dev/null || true
      ;;
  esac
}
complete -o default -F _endsnip endsnip
