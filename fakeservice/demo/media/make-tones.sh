#!/bin/sh
# Makes the demo service's songs: short mono sine tones as 64 kbit/s MP3.
# The results are committed; run again only to change them (needs ffmpeg).
set -eu
cd "$(dirname "$0")"

tone() { # name frequency seconds
    ffmpeg -hide_banner -loglevel error -y -f lavfi -i "sine=frequency=$2:duration=$3" \
        -ac 1 -ar 44100 -c:a libmp3lame -b:a 64k -map_metadata -1 -id3v2_version 0 \
        -write_id3v1 0 -fflags +bitexact -flags:a +bitexact "$1.mp3"
}

tone tone-a 440 3
tone tone-c 523.25 2
tone tone-e 659.25 2.5
tone tone-g 783.99 4
