# How a service figure grows, log-log: median round trip against payload size, or calls per second
# against clients. Expects: datafile (blocks written by report.py --service-plot-data, one per
# series), titles (one word per block), outfile, heading, xname, yname; xbase 2 labels the x axis
# in powers of two (sizes), with counts 1 as plain numbers; paired 1 gives each two blocks in turn
# one colour.
set terminal pngcairo size 1000,650 enhanced font ",11"
set output outfile
set title heading noenhanced
set xlabel xname noenhanced
set ylabel yname noenhanced
set logscale xy
if (exists("xbase") && xbase == 2) {
  set logscale x 2
  set format x (exists("counts") && counts ? "%g" : "2^{%L}")
}
set grid xtics ytics mxtics mytics lc rgb "#dddddd"
set key outside right top noenhanced
blocks = words(titles)
if (!exists("paired")) paired = 0
colour(i) = paired ? i / 2 + 1 : i + 1
# An anchor dashed, the series after it (ours over the same middleware) solid in the same colour.
anchor(i) = strstrt(word(titles, i + 1), "anchor") > 0 || \
  strstrt(word(titles, i + 1), "ddsperf") > 0
dash(i) = anchor(i) ? 2 : 1
plot for [i=0:blocks-1] datafile index i using 1:2 with linespoints \
  dashtype dash(i) linecolor colour(i) pointtype 7 linewidth 2 title word(titles, i + 1)
