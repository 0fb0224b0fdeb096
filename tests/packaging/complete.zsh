# Completes command lines in a real interactive zsh (run in a pseudo terminal
# with zpty) whose fpath holds the installed zsh completion of zelk, and
# writes the candidates zsh offered for the Nth line to OUT_DIR/N, one a line.
#
#   zsh -f complete.zsh ZSH_COMPLETION_DIR OUT_DIR 'zelk twi' 'zelk twins get --' ...
#
# The shell starts without any user configuration; compinit finds _zelk
# through fpath. A wrapper records every match added through compadd, and a
# completion widget bound to a key writes them to the file.
zmodload zsh/zpty zsh/zselect || exit 1
dir=$1
out=$2
shift 2

zpty z exec zsh -f -i || exit 1
zpty -w z "PS1='> '; bindkey -e; fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z 'typeset -ga _zelk_got'
zpty -w z 'compadd() { if [[ " $* " == *" -"[OAD]" "* ]]; then builtin compadd "$@"; return; fi; local -a m; builtin compadd -O m "$@"; _zelk_got+=($m); builtin compadd "$@"; }'
zpty -w z '_zelk_dump() { _zelk_got=(); _main_complete; print -rl -- ${(u)_zelk_got} >| $_zelk_out.part; mv -f $_zelk_out.part $_zelk_out; }'
zpty -w z 'zle -C zelk-dump complete-word _zelk_dump; bindkey "^T" zelk-dump'

rc=0
n=0
for line in "$@"; do
  (( n++ ))
  zpty -w z "_zelk_out=${(q)out}/$n"
  zpty -w -n z "$line"$'\x14'
  # Wait, boundedly, for the widget to write its file.
  for i in {1..400}; do
    [[ -e $out/$n ]] && break
    zselect -t 5
  done
  if [[ ! -e $out/$n ]]; then
    print -u2 "zsh did not complete: $line"
    rc=1
    break
  fi
  zpty -w -n z $'\x15'  # ^U: clear the line for the next one
done
zpty -d z
exit $rc
