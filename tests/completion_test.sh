#!/usr/bin/env bash
# The bash completion against hostile names: files and serial devices named
# with $(...), backticks, quotes, blanks, a newline, [ab] and *. Every name is
# offered exactly once and whole, a typed prefix matches literally, and no
# command in a name ever runs.
#   bash tests/completion_test.sh doc/kestrin.bash-completion

completion=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")  # the test changes folders
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

hostile=('$(touch x)' '`touch x`' "it's" 'say "hi"' 'a b' $'two\nlines' '[ab]' '*' '$HOME' 'back\slash')

# The files: an image of each hostile name, the file that "[ab]" would glob
# to, a file that is no image, and directories.
files=$work/files
mkdir -p "$files/d" "$files/\$(touch x) dir"
for name in "${hostile[@]}" b; do : >"$files/$name.binary"; done
: >"$files/c.txt"
: >"$files/d/e.eeprom"
# The fake device folder: ports of the table, an ACM adapter, and by-id
# links with the hostile names.
dev=$work/dev
mkdir -p "$dev/serial/by-id"
for name in ttyUSB0 ttyUSB1 ttyS0 ttyACM0 serial0; do : >"$dev/$name"; done
for name in "${hostile[@]}"; do ln -s ../../ttyUSB0 "$dev/serial/by-id/usb-$name"; done
: >"$dev/ttyX0"  # no port kestrin looks for

source "$completion"
_kestrin_dev=$dev
# compopt works only while bash completes; here it records what was asked.
compopt() { options+=" $*"; }

# Completes the command line "kestrin WORDS..." with the cursor at the end of
# the last word, as typed (quotes and backslashes included).
complete_line() {
  COMP_WORDS=(kestrin "$@")
  COMP_CWORD=$#
  COMP_LINE="kestrin $*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  options=
  _kestrin kestrin
}

# One NUL-separated line per name, for comparing lists of any names.
as_list() { local name; for name in "$@"; do printf '%s\0' "$name"; done; }
shown() { local name text=; for name in "$@"; do text+=" $(printf '%q' "$name")"; done; echo "${text:- (none)}"; }

fail() { echo "FAIL: $*"; failed=1; }

# expect_offers ORDER LINE -- NAMES...: the completion of LINE offers NAMES,
# each once, in that order ("ordered") or in any ("any").
expect_offers() {
  local order=$1 line=() want=()
  shift
  while [[ $1 != -- ]]; do line+=("$1"); shift; done
  shift
  want=("$@")
  complete_line "${line[@]}"
  local got wanted
  if [[ $order == ordered ]]; then
    got=$(as_list "${COMPREPLY[@]}" | od -c) wanted=$(as_list "${want[@]}" | od -c)
  else
    got=$(as_list "${COMPREPLY[@]}" | LC_ALL=C sort -z | od -c)
    wanted=$(as_list "${want[@]}" | LC_ALL=C sort -z | od -c)
  fi
  [[ $got == "$wanted" ]] || fail "kestrin$(shown "${line[@]}"): offered$(shown "${COMPREPLY[@]}"), wanted$(shown "${want[@]}")"
}

cd "$files" || exit 1
before=$(ls -a "$files" "$work" | od -c)

images=()
for name in "${hostile[@]}" b; do images+=("$name.binary"); done
dirs=(d '$(touch x) dir')

# The first file: images and directories, every one whole.
expect_offers any "" -- "${images[@]}" "${dirs[@]}"
# A typed prefix is taken literally, whatever quoting it was typed in.
expect_offers any '[' -- '[ab].binary'
expect_offers any '\[a' -- '[ab].binary'
expect_offers any '\*' -- '*.binary'
expect_offers any '\$\(' -- '$(touch x).binary' '$(touch x) dir'
expect_offers any "'\$(t" -- '$(touch x).binary' '$(touch x) dir'
expect_offers any '"\$(t' -- '$(touch x).binary' '$(touch x) dir'
expect_offers any '\`' -- '`touch x`.binary'
expect_offers any "it\\'" -- "it's.binary"
expect_offers any '"it'"'" -- "it's.binary"
expect_offers any 'say\ \"' -- 'say "hi".binary'
expect_offers any '"say \"h' -- 'say "hi".binary'
expect_offers any 'a\ ' -- 'a b.binary'
expect_offers any "'two" -- $'two\nlines.binary'
expect_offers any '\$H' -- '$HOME.binary'
expect_offers any 'back\\' -- 'back\slash.binary'
expect_offers any '"back\s' -- 'back\slash.binary'
# Directories go in bare (readline's -o filenames gives each its one slash,
# see below); inside one, its files.
expect_offers any d -- d
expect_offers any d/ -- d/e.eeprom
expect_offers any nothing -- 
# After the first file, any file.
expect_offers any x.binary c -- c.txt
expect_offers any -x c -- c.txt
[[ $options == *filenames* ]] || fail "file names are completed without -o filenames:$options"

# Ports: the numbers in numeric order, then the devices present, each whole.
numbers=()
for ((n = 1; n <= 22; n++)); do numbers+=("$n"); done
by_id=()
for name in "${hostile[@]}"; do by_id+=("$dev/serial/by-id/usb-$name"); done
expect_offers ordered -a "" -- "${numbers[@]}"
[[ $options == *nosort* ]] || fail "-a: the numbers may be sorted as text:$options"
expect_offers ordered -p 2 -- 2 20 21 22
expect_offers any -p "" -- "${numbers[@]}" "$dev/ttyUSB0" "$dev/ttyUSB1" "$dev/ttyACM0" "$dev/ttyS0" \
  "$dev/serial0" "${by_id[@]}"
[[ ${COMPREPLY[*]:0:22} == "${numbers[*]}" ]] || fail "-p: the numbers are not first in numeric order"
[[ $options == *nosort* && $options == *filenames* ]] || fail "-p: without nosort and filenames:$options"
expect_offers any -s "$dev/serial/by-id/usb-a\\ " -- "$dev/serial/by-id/usb-a b"
expect_offers any -p "'$dev/serial/by-id/usb-\$(" -- "$dev/serial/by-id/usb-\$(touch x)"
expect_offers any -p "$dev/serial/by-id/usb-\\\$H" -- "$dev/serial/by-id/usb-\$HOME"
expect_offers any -p "$dev/serial/by-id/usb-\\[" -- "$dev/serial/by-id/usb-[ab]"
expect_offers any -p "$dev/serial/by-id/usb-\\*" -- "$dev/serial/by-id/usb-*"
expect_offers any -p "$dev/serial/by-id/usb-\"two" -- "$dev/serial/by-id/usb-"$'two\nlines'

# The user's own glob options change nothing, and are theirs again after.
shopt -s failglob nocaseglob dotglob extglob
GLOBIGNORE='*.binary'
expect_offers any "" -- "${images[@]}" "${dirs[@]}"
expect_offers any '[' -- '[ab].binary'
expect_offers any nothing --
[[ $GLOBIGNORE == '*.binary' ]] && shopt -q failglob && shopt -q nocaseglob && shopt -q dotglob && shopt -q extglob ||
  fail "glob options not put back: GLOBIGNORE=$GLOBIGNORE; $(shopt failglob nocaseglob dotglob extglob)"
unset GLOBIGNORE
shopt -u failglob nocaseglob dotglob extglob
# A leading ~/ stands for the home folder and stays as typed.
HOME=$files expect_offers any '~/[' -- '~/[ab].binary'

# The speeds, each list in its numeric order, which bash must not sort.
expect_offers ordered -b "" -- 19200 38400 57600 115200 230400
[[ $options == *nosort* ]] || fail "-b: the speeds may be sorted as text:$options"
expect_offers ordered --fast = "" -- 460800 921600 1000000 1500000 2000000 3000000
[[ $options == *nosort* ]] || fail "--fast=: the rates may be sorted as text:$options"
expect_offers ordered --terminal = 1 -- 110 134 150 1200 1800 19200 115200 1000000
[[ $options == *nosort* ]] || fail "--terminal=: the speeds may be sorted as text:$options"

# --boards: all, and the ports after the last comma, each after what the
# word holds before it; --log-dir: directories only.
expect_offers any --boards = a -- all
expect_offers ordered --boards = 17,2 -- 17,2 17,20 17,21 17,22
expect_offers any --boards = "17,$dev/ttyA" -- "17,$dev/ttyACM0"
expect_offers any --log-dir = "" -- "${dirs[@]}"

# Readline itself, as a user at a terminal meets it: a directory gets one
# slash, also with the cursor inside the line, and the speeds are listed in
# numeric order. Ctrl-T writes the line as it stands; the keys wait in the
# terminal until bash reads them.
if command -v script >/dev/null 2>&1; then
  cat >"$work/rc" <<RC
source '$completion'
unset HISTFILE
PS1='$ '
bind 'set bell-style none'
bind -x '"\C-t": printf "[%s]\\n" "\$READLINE_LINE" >>"$work/lines"'
RC
  keys=$'kestrin d x\002\002\t\024\001\013kestrin -b \t\t\001\013exit\r'
  shown=$(printf '%s' "$keys" | TERM=dumb timeout 20 script -q -c "bash --noprofile --rcfile '$work/rc' -i" /dev/null 2>&1)
  [[ $(cat "$work/lines" 2>/dev/null) == '[kestrin d/ x]' ]] ||
    fail "readline made of the folder: $(cat "$work/lines" 2>/dev/null)"
  [[ $shown =~ 19200\ +38400\ +57600\ +115200\ +230400 ]] || fail "readline listed the speeds: $(printf '%q' "$shown")"
  rm -f "$work/lines" "$work/rc"
fi

# Nothing ran: the folders hold what they held.
[[ $(ls -a "$files" "$work" | od -c) == "$before" ]] || fail "a name ran a command: $(ls -a "$files" "$work")"
[[ ! -e x ]] || fail "a name ran a command: x was made"

((failed == 0)) && echo "completion: every name offered once, whole; nothing ran"
exit $failed
