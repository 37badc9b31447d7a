# Time per element of the request sequence operations against element count, log-log.
# Expects: datafile (blocks written by report.py --plot-data, by-hand before library for each
# operation), titles (one word per block), outfile.
set terminal pngcairo size 1000,650 enhanced font ",11"
set output outfile
set title "SlaveControl\\_Request\\_\\_Sequence: time per element (16 slave ids each)"
set xlabel "elements"
set ylabel "time per element (ns)"
set logscale xy
set format x "10^{%L}"
set grid xtics ytics mxtics mytics lc rgb "#dddddd"
set key outside right top
set xrange [0.5:2e6]
blocks = words(titles)
# The library solid, its by-hand baseline dashed in the same colour.
plot for [i=0:blocks-1] datafile index i using 1:2 with linespoints \
  dashtype 1 + (i % 2 == 0) linecolor i / 2 + 1 pointtype 7 - (i % 2 == 0) \
  linewidth 2 title word(titles, i + 1)
