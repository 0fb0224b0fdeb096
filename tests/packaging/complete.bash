# Runs the installed bash completion of zelk in this bash the way readline
# does on Tab, and prints the candidates, one a line.
#
#   complete.bash SHARE_DIR WORDS...      (the last word is the one completed)
#
# The script is found through bash-completion's own loader (XDG_DATA_DIRS),
# so the installed location is what is tested.
set -uo pipefail
share=$1
shift
export XDG_DATA_DIRS=$share
if [[ -r /usr/share/bash-completion/bash_completion ]]; then
  # shellcheck disable=SC1091
  BASH_COMPLETION_USER_DIR=/nonexistent source /usr/share/bash-completion/bash_completion
  __load_completion zelk || { echo "bash-completion did not find the zelk completion under $share" >&2; exit 1; }
else
  # shellcheck disable=SC1091
  source "$share/bash-completion/completions/zelk"
fi
spec=$(complete -p zelk) || exit 1
fn=${spec#*-F }
fn=${fn%% *}

COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
"$fn" zelk "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
printf '%s\n' "${COMPREPLY[@]}"
