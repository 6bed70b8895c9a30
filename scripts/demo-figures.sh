# The figures of a demo's summary, read from the phone simulator's and the camera source's logs
# (sourced by scripts/demo.sh and scripts/demo-windows.sh).
#
# demo_figures SIM_LOG SOURCE_LOG sets:
#   codec codec_name request   the last FormatRequest: codec number and name, WxH@rate
#   frames                     decoded pictures the camera source received
#   stream_frames fps          those of the last stream (tags start again with each stream) and
#                              their rate by the phone's tags
#   fb lat_avg lat_max dec_avg pre_avg   FrameFeedback: count, capture-to-intake latency average
#                              and maximum, decode and present averages (ms)
#   placeholders               pictures before the first decoded one (the pump's placeholder)
#   sent audio                 video frames and audio packets the phone sent (its summary line)
demo_figures() {
  local sim_log="$1" src_log="$2" request_line summary
  request_line="$(grep '^FormatRequest ' "$sim_log" | tail -n1 || true)"
  codec="$(sed -E 's/.*codec=([0-9]+).*/\1/' <<<"$request_line")"
  request="$(sed -E 's/.*width=([0-9]+) height=([0-9]+) rate=([0-9.]+).*/\1x\2@\3/' <<<"$request_line")"
  case "$codec" in
    1) codec_name="H.264" ;;
    2) codec_name="HEVC" ;;
    *) codec_name="unknown ($codec)" ;;
  esac
  # Decoded pictures carry their byte count and the phone's tag (seconds since its stream
  # started); placeholder frames carry no byte count.
  read -r frames stream_frames fps < <(awk '
    $1 == "frame" && $NF > 0 { n++; t = $(NF-2) + 0; if (k == 0 || t < last) { k = 0; first = t }
                               k++; last = t }
    END { printf "%d %d %.1f\n", n, k, (k > 1 && last > first) ? (k - 1) / (last - first) : 0 }' "$src_log")
  read -r fb lat_avg lat_max dec_avg pre_avg < <(awk '
    $1 == "FrameFeedback" {
      for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      if (v["known"] == 1) { n++; l = v["latency_ms"] + 0; s += l; if (l > m) m = l;
                             d += v["decode"] * 1000; p += v["present"] * 1000 }
    }
    END { k = n ? n : 1; printf "%d %.1f %.1f %.2f %.2f\n", n, s / k, m, d / k, p / k }' "$sim_log")
  placeholders="$(awk '$1 == "frame" { if ($NF > 0) exit; n++ } END { print n + 0 }' "$src_log")"
  summary="$(grep -m1 '^summary ' "$sim_log" || true)"
  sent="$(sed -nE 's/.*frames=([0-9]+).*/\1/p' <<<"$summary")"
  audio="$(sed -nE 's/.*audio_packets=([0-9]+).*/\1/p' <<<"$summary")"
}
