# Draws the benchmark's results; chart.py sets bars, sweep, out, heading,
# has_bars and has_sweep. bars holds one line per scenario: its name, the
# service's and the anchor's requests per second, their p99 latencies in
# ms, the two ratios and the two goals (NaN: none); sweep one line per file
# size in KiB: the service's and nginx's requests per second and their
# ratio. Each panel is drawn only when it has lines, as gnuplot refuses an
# empty plot.
panels = (has_bars ? 2 : 0) + (has_sweep ? 1 : 0)
set terminal svg size 1400,(500 * panels) dynamic font "sans,11" background rgb "white"
set output out
set termoption noenhanced
set datafile separator "\t"
set datafile missing "NaN"
set multiplot layout panels,1 title heading

set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border rgb "black"
set boxwidth 0.9
set logscale y
set grid ytics
set key top right
set xtics rotate by -20 left scale 0
set bmargin 6
set lmargin 12
set rmargin 18

if (has_bars) {
set title "throughput: service beside its anchor (label: ratio service/anchor, and its goal)"
set ylabel "requests/s (log scale)"
set yrange [*:*]
plot bars using 2:xtic(1) title "service" lc rgb "#2c7fb8", \
     '' using 3 title "anchor" lc rgb "#bdbdbd", \
     '' using ($0):(($2 > $3 ? $2 : $3) * 2.2):(sprintf("%.2fx\ngoal >= %.2f", $6, $8)) with labels font "sans,9" notitle

set title "p99 latency: service beside its anchor (label: ratio service/anchor, and its goal)"
set ylabel "p99 ms (log scale)"
plot bars using 4:xtic(1) title "service" lc rgb "#2c7fb8", \
     '' using 5 title "anchor" lc rgb "#bdbdbd", \
     '' using ($0):(($4 > $5 ? $4 : $5) * 2.2):(valid(9) ? sprintf("%.2fx\ngoal <= %.2f", $7, $9) : sprintf("%.2fx", $7)) with labels font "sans,9" notitle
}

if (has_sweep) {
  set style data linespoints
  set title "small-file crossover: GET of one file, 64 connections"
  set xtics norotate 2 scale 1
  set logscale x 2
  set xlabel "file size (KiB, log scale)"
  set ylabel "requests/s"
  unset logscale y
  set yrange [0:*]
  set y2tics
  set y2label "ratio service/nginx"
  set y2range [0:*]
  set key bottom right
  set bmargin 4
  plot sweep using 1:2 title "service" lw 2 pt 7 lc rgb "#2c7fb8", \
       '' using 1:3 title "nginx" lw 2 pt 5 lc rgb "#636363", \
       '' using 1:4 axes x1y2 title "ratio (right axis)" dt 2 lw 1.5 pt 1 lc rgb "#d95f0e"
}
unset multiplot
