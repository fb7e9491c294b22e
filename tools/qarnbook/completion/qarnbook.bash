# bash completion for qarnbook: commands, their options, field keywords and the folder paths of
# the book in use, all asked of qarnbook itself (qarnbook --complete), so that they match it.

_qarnbook() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local global=() command="" i word
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      --book | --registry | --format)
        global+=("$word" "${COMP_WORDS[i + 1]}")
        ((i++))
        ;;
      --book=* | --registry=* | --format=*) global+=("$word") ;;
      -*) ;;
      *)
        command=$word
        break
        ;;
    esac
  done
  local IFS=$'\n'
  case $prev in
    --book | --registry)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --format)
      COMPREPLY=($(compgen -W $'table\njson\ncsv' -- "$cur"))
      return
      ;;
  esac
  if [[ -z $command ]]; then
    COMPREPLY=($(compgen -W "$(qarnbook --complete commands 2>/dev/null)"$'\n--book\n--registry\n--format\n--help\n--version' -- "$cur"))
    return
  fi
  case $prev in
    --in | --from | --to | --into)
      COMPREPLY=($(compgen -W "$(qarnbook "${global[@]}" --complete folders 2>/dev/null)" -- "$cur"))
      return
      ;;
    --field | --sort)
      COMPREPLY=($(compgen -W "$(qarnbook --complete fields 2>/dev/null)" -- "$cur"))
      return
      ;;
    --columns)
      COMPREPLY=($(compgen -W $'outlook\nkeywords' -- "$cur"))
      return
      ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(qarnbook --complete options "$command" 2>/dev/null)" -- "$cur"))
    return
  fi
  case $command in
    list | count | rmdir | empty | rename | mkdir)
      COMPREPLY=($(compgen -W "$(qarnbook "${global[@]}" --complete folders 2>/dev/null)" -- "$cur"))
      ;;
    add | update)
      COMPREPLY=($(compgen -W "$(qarnbook --complete fields 2>/dev/null | sed 's/$/=/')" -- "$cur"))
      compopt -o nospace 2>/dev/null
      ;;
    import | export | create | demo)
      COMPREPLY=($(compgen -f -- "$cur"))
      ;;
    help)
      COMPREPLY=($(compgen -W "$(qarnbook --complete commands 2>/dev/null)" -- "$cur"))
      ;;
  esac
}
complete -F _qarnbook qarnbook
