#!/usr/bin/env bash
# How fast quorlen-meter analyses a 10-minute stereo 48 kHz WAV, as a multiple of real time, beside
# sox's and ffmpeg's own level statistics of the same file in the same run:
#
#     quorlen-meter FILE
#     sox FILE -n stats
#     ffmpeg -i FILE -af astats -f null -
#
# Each command runs as a whole process (start-up, plug-in loading and decoding included) under
# hyperfine, after a warm-up run. Needs the Debian packages sox, ffmpeg and hyperfine
# (tools/setup.sh --tests --benchmarks installs them), and a built quorlen-meter
# (cmake --build build --target quorlen-meter).
#
# usage: benchmarks/meter-speed.sh [BUILD_DIR] [RUNS]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
runs=${2:-10}
meter="$build/meter/quorlen-meter"

for tool in sox ffmpeg hyperfine; do
    command -v "$tool" > /dev/null || { echo "meter-speed: $tool is missing (tools/setup.sh --tests --benchmarks)" >&2; exit 1; }
done
[ -x "$meter" ] || { echo "meter-speed: no $meter; build the quorlen-meter target first" >&2; exit 1; }

work="$build/benchmarks/meter-speed"
mkdir -p "$work"
audio="$work/ten-minutes-48k-stereo.wav"
seconds=600

# Pink noise with a slow stereo drift, 16-bit, repeatable (-R), made once and kept.
if [ ! -f "$audio" ]; then
    echo "meter-speed: writing $audio"
    sox -R -n -r 48000 -c 2 -b 16 "$audio" synth "$seconds" pinknoise tremolo 0.05 40 vol 0.5
fi

results="$work/results.csv"
hyperfine --warmup 1 --runs "$runs" --style basic --export-csv "$results" \
    --command-name "quorlen-meter" "'$meter' '$audio'" \
    --command-name "sox stats" "sox '$audio' -n stats" \
    --command-name "ffmpeg astats" "ffmpeg -nostdin -hide_banner -nostats -i '$audio' -af astats -f null -"

echo
echo "10 minutes of stereo 48 kHz audio, median of $runs runs each (wall-clock time, whole process):"
# hyperfine's CSV columns: command,mean,stddev,median,user,system,min,max
awk -F, -v seconds="$seconds" '
    NR == 1 { next }
    { name[NR] = $1; median[NR] = $4 }
    END {
        for (i = 2; i <= NR; ++i)
            printf "  %-14s %7.3f s   %6.0f x real time   %5.2f x the time of quorlen-meter\n",
                   name[i], median[i], seconds / median[i], median[i] / median[2]
    }' "$results"
