#!/usr/bin/env bash
# Runs bash's completion of pkgflash for one command line, as the shell does at
# a Tab after its last word, and prints the candidates one a line.
#   complete.sh COMPLETION_FILE WORD... ''   (an empty last word: a Tab after a space)
set -uo pipefail
completion=$1
shift
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion
# shellcheck disable=SC1090
source "$completion"
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
_pkgflash "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}" | sort
