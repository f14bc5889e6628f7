#!/usr/bin/env bash
# How fast quorlen-meter analyses a stereo or 5.1 48 kHz WAV (stereo and 10 minutes unless told),
# as a multiple of real time, beside sox's and ffmpeg's own level statistics and ffmpeg's EBU R128 meter of the
# same file in the same run:
#
#     quorlen-meter FILE
#     quorlen-meter --summary FILE
#     quorlen-meter --loudness FILE                     (the table and summary, with loudness and true peak)
#     quorlen-meter --loudness --json /dev/null FILE   (each row's loudness and true peak too)
#     sox FILE -n stats
#     ffmpeg -i FILE -af astats -f null -
#     ffmpeg -i FILE -af ebur128=peak=true -f null -
#
# Each command runs as a whole process (start-up, plug-in loading and decoding included) under
# hyperfine, after a warm-up run, and once more under /usr/bin/time for its peak resident memory.
# Then quorlen_loudness_floor times libebur128 alone on the same file: its loudness state is one
# recurrence through every sample, a floor under --loudness however many cores there are; and
# quorlen_loudness_floor_debian the same with Debian's own build of the library, without the
# project's patches.
# Needs the Debian packages sox, ffmpeg, hyperfine and time (tools/setup.sh --tests --benchmarks
# installs them), and a built quorlen-meter and both floor programs
# (cmake --build build --target quorlen-meter quorlen_loudness_floor quorlen_loudness_floor_debian).
#
# With CHANNELS 6 the file is 5.1 (sox's mask 0x3F, which quorlen-meter and ffmpeg both read as
# 5.1), and the loudness covers five channels, the true peak six.
#
# usage: benchmarks/meter-speed.sh [BUILD_DIR] [RUNS] [SECONDS] [CHANNELS: 2 or 6]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
runs=${2:-10}
seconds=${3:-600}
channels=${4:-2}
meter="$build/meter/quorlen-meter"
floor="$build/benchmarks/quorlen_loudness_floor"
floor_debian="$build/benchmarks/quorlen_loudness_floor_debian"

for tool in sox ffmpeg hyperfine /usr/bin/time; do
    command -v "$tool" > /dev/null || { echo "meter-speed: $tool is missing (tools/setup.sh --tests --benchmarks)" >&2; exit 1; }
done
[ -x "$meter" ] || { echo "meter-speed: no $meter; build the quorlen-meter target first" >&2; exit 1; }
for program in "$floor" "$floor_debian"; do
    [ -x "$program" ] || { echo "meter-speed: no $program; build the $(basename "$program") target first" >&2; exit 1; }
done

work="$build/benchmarks/meter-speed"
mkdir -p "$work"
case "$channels" in
    2) layout=stereo; goal=3 ;;
    6) layout=5.1; goal=4 ;;
    *) echo "meter-speed: CHANNELS is 2 or 6, not $channels" >&2; exit 1 ;;
esac
audio="$work/pink-${seconds}s-48k-$layout.wav"

# Pink noise, 16-bit, repeatable (-R), made once and kept: in stereo with a slow drift; in 5.1 the
# same noise in every channel but for sox's dither.
if [ ! -f "$audio" ]; then
    echo "meter-speed: writing $audio"
    if [ "$channels" = 2 ]; then
        sox -R -n -r 48000 -c 2 -b 16 "$audio" synth "$seconds" pinknoise tremolo 0.05 40 vol 0.5
    else
        sox -R -n -r 48000 -c 6 -b 16 "$audio" synth "$seconds" pinknoise gain -20
    fi
fi

names=("quorlen-meter" "meter summary" "meter loudness" "loudness rows" "sox stats" "ffmpeg astats" "ffmpeg ebur128")
commands=("'$meter' '$audio'"
          "'$meter' --summary '$audio'"
          "'$meter' --loudness '$audio'"
          "'$meter' --loudness --json /dev/null '$audio'"
          "sox '$audio' -n stats"
          "ffmpeg -nostdin -hide_banner -nostats -i '$audio' -af astats -f null -"
          "ffmpeg -nostdin -hide_banner -nostats -i '$audio' -af ebur128=peak=true -f null -")
named=()
for i in "${!names[@]}"; do
    named+=(--command-name "${names[$i]}" "${commands[$i]}")
done

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
results="$work/results.csv"
hyperfine --warmup 1 --runs "$runs" --style basic --export-csv "$results" "${named[@]}"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

memory="$work/memory.txt"
: > "$memory"
for i in "${!names[@]}"; do
    /usr/bin/time -f "%M" -o "$memory" -a sh -c "exec ${commands[$i]} > /dev/null 2>&1"
done

echo
echo "$seconds s of $layout 48 kHz audio, median of $runs runs each (wall-clock time, whole process; peak resident memory of one run):"
# hyperfine's CSV columns: command,mean,stddev,median,user,system,min,max
awk -F, -v seconds="$seconds" -v goal="$goal" '
    FNR == NR { kb[FNR] = $1; next }
    FNR == 1 { next }
    { name[FNR] = $1; median[FNR] = $4 }
    END {
        for (i = 2; i <= FNR; ++i)
            printf "  %-14s %7.3f s   %6.0f x real time   %5.2f x the time of quorlen-meter   %6.1f MB\n",
                   name[i], median[i], seconds / median[i], median[i] / median[2], kb[i - 1] / 1000
        # rows: 2 quorlen-meter, 3 meter summary (--summary), 4 meter loudness (--loudness),
        # 5 loudness rows (--loudness --json), 6 sox stats, 7 ffmpeg astats, 8 ffmpeg ebur128
        printf "ffmpeg ebur128 takes %.2f x the time of --loudness (the goal: at least %d)\n", median[8] / median[4], goal
        printf "ffmpeg ebur128 takes %.2f x the time of --loudness --json, with each row'"'"'s loudness\n", median[8] / median[5]
        printf "sox stats takes %.2f x the time of --summary (the goal: at least 1)\n", median[6] / median[3]
    }' "$memory" "$results"

echo
"$floor" "$audio"
"$floor_debian" "$audio"
echo "processors: $(nproc)"
