# bash completion for kxc: commands, their options, files and directories where they take one,
# and the process ids of the game where they take a PID.

_kxc_game_pids() {
  # The pids the helper reports for the game; nothing when kxc or the helper cannot say.
  kxc "${helper_args[@]}" processes --json 2>/dev/null |
    grep -o '"pid": *[0-9]*' | grep -o '[0-9]*$'
}

_kxc() {
  local cur prev words cword
  _init_completion || return

  local commands="status processes regions prefix log read dump scan doctor help"
  local global_options="--helper --trace --help --version"
  local helper_args=() command="" operands=0 i
  for ((i = 1; i < cword; i++)); do
    case "${words[i]}" in
      --helper) helper_args=(--helper "${words[i + 1]}"); ((i++)) ;;
      --helper=*) helper_args=("${words[i]}") ;;
      -o | --output | --max) ((i++)) ;;
      -*) ;;
      *)
        if [[ -z $command ]]; then
          command=${words[i]}
        else
          ((operands++))
        fi
        ;;
    esac
  done

  case "$prev" in
    --helper)
      _filedir
      return
      ;;
    -o | --output)
      _filedir
      return
      ;;
    --max)
      return
      ;;
  esac

  if [[ $cur == -* ]]; then
    local options=$global_options
    case "$command" in
      status | processes | prefix | log) options+=" --json" ;;
      regions) options+=" --json --large" ;;
      read) options+=" -o" ;;
      dump) options+=" --large" ;;
      scan) options+=" --json --large --text --utf16 --max" ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi

  case "$command" in
    "")
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
      ;;
    help)
      ((operands == 0)) && COMPREPLY=($(compgen -W "$commands" -- "$cur"))
      ;;
    regions | prefix | log | read | scan | doctor)
      if ((operands == 0)) || [[ $command == doctor ]]; then
        COMPREPLY=($(compgen -W "$(_kxc_game_pids)" -- "$cur"))
      fi
      ;;
    dump)
      if ((operands == 0)); then
        COMPREPLY=($(compgen -W "$(_kxc_game_pids)" -- "$cur"))
      elif ((operands == 1)); then
        _filedir -d
      fi
      ;;
  esac
} &&
  complete -F _kxc kxc
