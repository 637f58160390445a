# bash completion for ferrit-call: its options, and a program after --ferrit.
_ferrit_call() {
  local word="${COMP_WORDS[COMP_CWORD]}"
  local previous="${COMP_WORDS[COMP_CWORD-1]}"
  local named="" index
  COMPREPLY=()
  # Nothing follows --help, --version or --, and ferrit-call takes no arguments.
  for ((index = 1; index < COMP_CWORD; ++index)); do
    case "${COMP_WORDS[index]}" in
      --help | --version | -h | --) compopt +o default 2>/dev/null || true; return 0 ;;
    esac
  done
  # The option whose value this word is. Where = breaks words, as it does by default, bash
  # splits --ferrit=./my\ ferrit into --ferrit, = and ./my\ ferrit, each quoted as typed.
  if [[ "$word" == "=" ]]; then
    named="$previous"
  elif [[ "$previous" == "=" ]] && ((COMP_CWORD >= 2)); then
    named="${COMP_WORDS[COMP_CWORD-2]}"
  elif [[ "$word" == --*=* ]]; then
    named="${word%%=*}"
  elif [[ "$previous" == --* ]]; then
    named="$previous"
  fi
  # An option may be shortened to a prefix that names only it: three characters do.
  if ((${#named} > 2)); then
    case "$named" in
      --f | --fe | --fer | --ferr | --ferri | --ferrit)
        # readline's own completion finds the program's path.
        return 0
        ;;
      --r | --ro | --roo | --room | --t | --ti | --tim | --time | --timeo | --timeou | --timeout)
        compopt +o default 2>/dev/null || true
        return 0
        ;;
    esac
  fi
  compopt +o default 2>/dev/null || true
  local option
  for option in --room= --timeout= --ferrit= --help --version; do
    [[ "$option" == "$word"* ]] && COMPREPLY+=("$option")
  done
  # An option that takes a value goes on without a space after its =.
  [[ "${COMPREPLY[*]}" == *= ]] && compopt -o nospace 2>/dev/null
  return 0
}
complete -o default -F _ferrit_call ferrit-call
