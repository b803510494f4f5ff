#!/bin/bash
# Per-run CPU profile of everything a render hands to ffmpeg.
#
#   RVN_FFMPEG=$PWD/bench/ffprof.sh FFPROF_LOG=/tmp/render.prof build/reelvane render ...
#   bench/ffprof.sh --report /tmp/render.prof
#
# As RVN_FFMPEG it runs the real ffmpeg (FFPROF_FFMPEG, default the ffmpeg on PATH) with the same
# arguments, stdin, stdout, stderr and exit status, then appends one line to FFPROF_LOG: CPU
# seconds (user and system of that ffmpeg run), wall seconds, the one-minute load at its end, the
# exit status, the output file and the arguments. CPU seconds are the figure to read on a shared
# machine; wall time moves several-fold with other people's work.
# --report prints every run with its share of the CPU and a kind guessed from its filter graph
# (slow motion, graded cut, finishing, join, ...), then the sum by kind.
set -u

if [[ ${1:-} == --report ]]; then
  log=${2:?usage: ffprof.sh --report LOG}
  awk -F'\t' '
    function kind(args) {
      if (args ~ /-f lavfi/) return "generated (tables, sounds)"
      if (args ~ /minterpolate/) return "slow-motion cut (look in the same run)"
      if (args ~ /haldclut|rgbashift|vignette/) return "graded cut (look in the same run)"
      if (args ~ /-f concat|concat:/) return "join"
      if (args ~ /amix|adelay|loudnorm|-c:a/ && args !~ /libx264/) return "audio"
      if (args ~ /2560:1440|1440:2560|1080:1920|(^|[^a-z])ass=|drawtext/) return "finishing pass"
      if (args ~ /libx264/) return "other encode"
      return "other"
    }
    NF >= 7 { n++; cpu[n] = $1 + $2; wall[n] = $3; load[n] = $4; rc[n] = $5; out[n] = $6;
              k[n] = kind($7); total += cpu[n] }
    END {
      if (n == 0) { print "no runs logged"; exit 1 }
      printf "%4s %8s %6s %8s %5s %3s  %-38s %s\n", "run", "CPU s", "share", "wall s", "load", "rc", "kind", "output"
      for (i = 1; i <= n; i++) {
        printf "%4d %8.2f %5.1f%% %8.2f %5s %3s  %-38s %s\n", i, cpu[i], 100 * cpu[i] / total,
               wall[i], load[i], rc[i], k[i], out[i]
        sum[k[i]] += cpu[i]; cnt[k[i]]++
      }
      print ""
      for (s in sum) printf "%8.2f CPU s %5.1f%%  %3d run(s)  %s\n", sum[s], 100 * sum[s] / total, cnt[s], s
      printf "%8.2f CPU s in %d ffmpeg runs\n", total, n
    }' "$log"
  exit $?
fi

log=${FFPROF_LOG:-/tmp/ffprof.log}
real=${FFPROF_FFMPEG:-$(command -v ffmpeg)}
if [[ -z $real || $real -ef $0 ]]; then
  echo "ffprof.sh: set FFPROF_FFMPEG to the real ffmpeg" >&2
  exit 127
fi

start=$(date +%s.%N)
"$real" "$@"
rc=$?
end=$(date +%s.%N)

# `times` prints the shell's own and then its children's user and system time, as 1m2.345s.
secs() { awk -v t="$1" 'BEGIN { split(t, a, /[ms]/); printf "%.3f", a[1] * 60 + a[2] }'; }
# Read in this shell (a pipe or substitution would run `times` in a subshell with no children).
tf=$(mktemp)
times > "$tf"
read -r cu cs < <(sed -n 2p "$tf")
rm -f "$tf"
output=${!#}
printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$(secs "$cu")" "$(secs "$cs")" \
  "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')" \
  "$(cut -d' ' -f1 /proc/loadavg)" "$rc" "$output" "$(printf '%q ' "$@")" >> "$log"
exit $rc
