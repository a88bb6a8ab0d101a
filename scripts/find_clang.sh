# Sourced by the scripts that build with clang (fuzz.sh, thread_safety.sh):
# find_clang sets `cxx` to the newest clang++ that compiles this code, or
# fails naming what to install. The standard library's <expected> needs a
# newer clang than Debian's default one (scripts/deps.sh installs clang-19).
#
# find_clang SCRIPT PACKAGES: SCRIPT names the caller in the error,
# PACKAGES is what it tells the user to install.
find_clang() {
  cxx=""
  local c
  for c in clang++-19 clang++-18 clang++-17; do
    if command -v "$c" >/dev/null; then
      cxx=$c
      return 0
    fi
  done
  echo "$1: needs clang 17 or newer (apt-get install $2)" >&2
  exit 1
}
