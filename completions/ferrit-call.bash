# bash completion for ferrit-call: its options, and a program after --ferrit.
_ferrit_call() {
  local line="${COMP_LINE:0:COMP_POINT}"
  # The word as typed, with an option's = in it (bash splits words at =).
  local typed="${line##*[[:space:]]}"
  local previous="${COMP_WORDS[COMP_CWORD-1]}"
  local index
  COMPREPLY=()
  # Nothing follows --help, --version or --, and ferrit-call takes no arguments.
  for ((index = 1; index < COMP_CWORD; ++index)); do
    case "${COMP_WORDS[index]}" in
      --help | --version | -h | --) compopt +o default 2>/dev/null || true; return 0 ;;
    esac
  done
  case "$typed" in
    --ferrit=*)
      # readline's own completion finds the program's path, after the =.
      return 0
      ;;
    --room=* | --timeout=*)
      compopt +o default 2>/dev/null || true
      return 0
      ;;
  esac
  case "$previous" in
    --ferrit) return 0 ;;
    --room | --timeout) compopt +o default 2>/dev/null || true; return 0 ;;
  esac
  compopt +o default 2>/dev/null || true
  local option
  for option in --room= --timeout= --ferrit= --help --version; do
    [[ "$option" == "$typed"* ]] && COMPREPLY+=("$option")
  done
  # An option that takes a value goes on without a space after its =.
  [[ "${COMPREPLY[*]}" == *= ]] && compopt -o nospace 2>/dev/null
  return 0
}
complete -o default -F _ferrit_call ferrit-call
