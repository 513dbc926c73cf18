# The README's "Your first game", cut into files below the folder `work` (awk -v work=<folder>): every fenced block
# after a "<!-- first-game: file <path> -->" mark is written to that path, the "run" blocks to .run.sh and the
# "expect" blocks to .expect.txt.
/^<!-- first-game: / { mark = $0; sub(/^<!-- first-game: /, "", mark); sub(/ -->$/, "", mark); next }
/^```/ {
  if (inside) { inside = 0; close(target); next }
  if (mark != "") {
    inside = 1
    if (mark ~ /^file /) { path = substr(mark, 6); system("mkdir -p \"$(dirname \"" work "/" path "\")\""); target = work "/" path }
    else if (mark == "run") target = work "/.run.sh"
    else if (mark == "expect") target = work "/.expect.txt"
    else { print "unknown first-game mark: " mark > "/dev/stderr"; exit 1 }
    printf "" >> target
    mark = ""
    next
  }
}
inside { print >> target }
