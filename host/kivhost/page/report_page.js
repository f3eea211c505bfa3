// The charts of kivhost's HTML reports, drawn with Chart.js from the page's data block. Once
// every chart is drawn the body's data-render says "ok" (else what went wrong) and data-charts
// how many were drawn, so a headless browser can tell a page that works.
(function () {
  'use strict';
  var body = document.body;
  var errors = [];
  function fail(text) {
    errors.push(text);
    body.dataset.render = 'error: ' + errors.join('; ');
  }
  window.addEventListener('error', function (event) { fail(event.message); });

  var PASS = '#1a7f37', FAIL = '#cf222e', LIMIT = '#cf222e';
  var AXIS_COLOURS = { x: '#1f77b4', y: '#e8710a', z: '#8e44ad', value: '#1f77b4' };

  function axisColour(name) { return AXIS_COLOURS[name] || '#1f77b4'; }
  function num(v) { return Number(v).toPrecision(6).replace(/\.?0+$/, '').replace(/\.?0+e/, 'e'); }
  function limitLabel(which, value, missing) {
    return which + ' limit ' + num(value) + (missing ? ' (not given, read as 0)' : '');
  }
  // The chart's title, under the name of its item when it has one.
  function titled(figure) {
    var text = figure.item ? [figure.item, figure.title] : [figure.title];
    // A limit far outside the values is told under the title rather than drawn.
    (figure.far || []).forEach(function (line) { text.push(line + ' (not drawn)'); });
    return {
      display: true, text: text,
      color: figure.failed ? FAIL : '#1f2328', font: { size: 13, weight: 'bold' }
    };
  }
  function axisTitle(text) { return { display: !!text, text: text }; }

  // A dashed red line of a limit; `points` places it (x, y pairs or one value per label).
  function limitLine(label, points, parsing) {
    return {
      type: 'line', label: label, data: points, parsing: parsing,
      borderColor: LIMIT, backgroundColor: LIMIT, borderWidth: 2, borderDash: [7, 4],
      pointRadius: 0, fill: false
    };
  }

  // The chart's limits that are set, as [which, value, missing].
  function setLimits(figure) {
    return [['low', figure.low, figure.low_missing], ['high', figure.high, figure.high_missing]].filter(function (l) {
      return l[1] !== null && l[1] !== undefined;
    });
  }

  // Horizontal limit lines from x = `from` to x = `to`: two points each, whatever the number
  // of readings, so that a line shows across the whole plot.
  function limitLines(figure, from, to, name) {
    return setLimits(figure).map(function (l) {
      return limitLine((name ? name + ' ' : '') + limitLabel(l[0], l[1], l[2]),
                       [{ x: from, y: l[1] }, { x: to, y: l[1] }], false);
    });
  }

  // A board test's readings, one point per attempt (or the reported one) at x = 1, 2, ...,
  // against its limits drawn across the plot.
  function attempts(figure) {
    var colours = figure.inside.map(function (ok) { return ok ? PASS : FAIL; });
    var n = figure.labels.length;
    var points = {
      type: 'line', label: figure.measurement, parsing: false, showLine: false,
      data: figure.values.map(function (v, i) { return { x: i + 1, y: v }; }),
      backgroundColor: PASS, borderColor: PASS,
      pointRadius: 7, pointHoverRadius: 8, pointBackgroundColor: colours, pointBorderColor: colours,
      pointStyle: figure.inside.map(function (ok) { return ok ? 'circle' : 'crossRot'; }),
      pointBorderWidth: figure.inside.map(function (ok) { return ok ? 1 : 3; })
    };
    return {
      type: 'line',
      data: { datasets: [points].concat(limitLines(figure, 0.5, n + 0.5)) },
      options: {
        plugins: { title: titled(figure), legend: { labels: { boxHeight: 2 } } },
        scales: {
          y: { title: axisTitle(figure.unit) },
          x: {
            type: 'linear', min: 0.5, max: n + 0.5,
            // One tick per reading, named as the page names it ("attempt 2", "reported").
            afterBuildTicks: function (axis) {
              axis.ticks = figure.labels.map(function (label, i) { return { value: i + 1 }; });
            },
            ticks: { callback: function (v) { return figure.labels[v - 1] || ''; } }
          }
        }
      }
    };
  }

  // One axis of a stream over the seconds since its first reading; null values break the line
  // where readings were left out.
  function stream(figure) {
    var start = figure.points.length ? figure.points[0][0] : 0;
    var datasets = [{
      type: 'line', label: figure.axis, parsing: false, spanGaps: false,
      data: figure.points.map(function (p) { return { x: p[0] - start, y: p[1] }; }),
      borderColor: axisColour(figure.axis), borderWidth: 1.2, pointRadius: 0
    }];
    var first = 0;
    var last = figure.points.length ? figure.points[figure.points.length - 1][0] - start : 1;
    if (!(last > first)) last = first + 1;
    datasets = datasets.concat(limitLines(figure, first, last, figure.limit_name));
    return {
      type: 'line', data: { datasets: datasets },
      options: {
        plugins: { title: titled(figure), legend: { labels: { boxHeight: 2 } } },
        scales: {
          x: { type: 'linear', min: first, max: last, title: axisTitle('time since the first reading (s)') },
          y: { title: axisTitle(figure.unit) }
        }
      }
    };
  }

  // Counts per bin over the selected runs, limits as vertical lines, bins outside in red.
  function histogram(figure) {
    var top = 1;
    figure.bins.forEach(function (b) { top = Math.max(top, b[2]); });
    function outside(b) {
      var mid = (b[0] + b[1]) / 2;
      return (figure.low !== null && mid < figure.low) || (figure.high !== null && mid > figure.high);
    }
    var datasets = [{
      type: 'bar', label: 'runs', parsing: false, grouped: false,
      data: figure.bins.map(function (b) { return { x: (b[0] + b[1]) / 2, y: b[2] }; }),
      backgroundColor: figure.bins.map(function (b) { return outside(b) ? FAIL : '#4f81bd'; }),
      borderColor: '#4f81bd', barPercentage: 1, categoryPercentage: 1, borderWidth: 0
    }];
    setLimits(figure).forEach(function (l) {
      datasets.push(limitLine(limitLabel(l[0], l[1], l[2]), [{ x: l[1], y: 0 }, { x: l[1], y: top }], false));
    });
    return {
      type: 'bar', data: { datasets: datasets },
      options: {
        plugins: { title: titled(figure), legend: { labels: { boxHeight: 2 } } },
        scales: {
          x: { type: 'linear', min: figure.from, max: figure.to, offset: false, title: axisTitle(figure.unit) },
          y: { beginAtZero: true, ticks: { precision: 0 }, title: axisTitle('runs') }
        }
      }
    };
  }

  // Failure reasons ranked: a bar per reason (failed item runs) and the running share as a line
  // on an axis of its own, 0 to 100 %.
  function pareto(figure) {
    var short = figure.labels.map(function (l) { return l.length > 40 ? l.slice(0, 39) + '\u2026' : l; });
    return {
      type: 'bar',
      data: {
        labels: short,
        datasets: [
          { type: 'bar', label: 'failed item runs', data: figure.counts, backgroundColor: FAIL, yAxisID: 'y', order: 2 },
          { type: 'line', label: 'cumulative share (%)', data: figure.cumulative, borderColor: '#1f2328',
            backgroundColor: '#1f2328', pointRadius: 4, yAxisID: 'share', order: 1, clip: 6 }
        ]
      },
      options: {
        plugins: {
          title: titled(figure),
          tooltip: { callbacks: { title: function (items) { return figure.labels[items[0].dataIndex]; } } }
        },
        scales: {
          y: { beginAtZero: true, ticks: { precision: 0 }, title: axisTitle('failed item runs') },
          share: { position: 'right', min: 0, max: 100, grid: { drawOnChartArea: false }, title: axisTitle('%') }
        }
      }
    };
  }

  // First-pass yield per hour, a line per station; an hour without units leaves a gap.
  var TREND_COLOURS = ['#1f77b4', '#e8710a', '#8e44ad', '#2ca02c', '#d62728', '#17becf', '#7f7f7f', '#bcbd22'];
  function trend(figure) {
    var datasets = figure.series.map(function (s, i) {
      var colour = s.name === 'all stations' ? '#1f2328' : TREND_COLOURS[i % TREND_COLOURS.length];
      return {
        type: 'line', label: s.name, data: s.yields, spanGaps: false, borderColor: colour, backgroundColor: colour,
        borderWidth: s.name === 'all stations' ? 3 : 1.5, pointRadius: 4, clip: 6
      };
    });
    return {
      type: 'line', data: { labels: figure.labels, datasets: datasets },
      options: {
        plugins: { title: titled(figure) },
        scales: { y: { min: 0, max: 100, title: axisTitle('first-pass yield (%)') }, x: { title: axisTitle('hour (UTC)') } }
      }
    };
  }

  var builders = { attempts: attempts, stream: stream, histogram: histogram, pareto: pareto, trend: trend };

  // The points a drawn chart shows of its data (bars and points with a value inside the plot,
  // limit lines not counted): read back by the tests as the canvas's data-points.
  function dataPointsInside(chart) {
    var area = chart.chartArea;
    var n = 0;
    chart.data.datasets.forEach(function (dataset, i) {
      if (dataset.borderColor === LIMIT && dataset.borderDash) return;
      chart.getDatasetMeta(i).data.forEach(function (p, k) {
        var v = dataset.data[k];
        if (v === null || v === undefined || p.skip) return;
        if (p.x >= area.left - 0.5 && p.x <= area.right + 0.5 && p.y >= area.top - 0.5 && p.y <= area.bottom + 0.5) n += 1;
      });
    });
    return n;
  }

  // For each limit line of a drawn chart, how many of its points lie inside the plot area: a
  // line needs two to show. Read back by the tests as the canvas's data-limit-points.
  function limitPointsInside(chart) {
    var area = chart.chartArea;
    var counts = [];
    chart.data.datasets.forEach(function (dataset, i) {
      if (dataset.borderColor !== LIMIT) return;
      var inside = chart.getDatasetMeta(i).data.filter(function (p) {
        return p.x >= area.left - 0.5 && p.x <= area.right + 0.5 && p.y >= area.top - 0.5 && p.y <= area.bottom + 0.5;
      });
      counts.push(inside.length);
    });
    return counts;
  }
  var drawn = 0;
  try {
    Chart.defaults.animation = false;
    Chart.defaults.responsive = true;
    Chart.defaults.maintainAspectRatio = false;
    var data = JSON.parse(document.getElementById('kiv-data').textContent);
    data.charts.forEach(function (figure) {
      var canvas = document.getElementById(figure.id);
      try {
        if (!canvas) throw new Error('no canvas');
        if (!builders[figure.kind]) throw new Error('unknown kind ' + figure.kind);
        var chart = new Chart(canvas, builders[figure.kind](figure));
        canvas.dataset.drawn = 'true';
        canvas.dataset.limitPoints = limitPointsInside(chart).join(',');
        canvas.dataset.points = String(dataPointsInside(chart));
        drawn += 1;
      } catch (e) {
        fail(figure.id + ': ' + e.message);
        if (canvas) {
          var p = document.createElement('p');
          p.className = 'chart-error';
          p.textContent = 'This chart could not be drawn: ' + e.message;
          canvas.replaceWith(p);
        }
      }
    });
  } catch (e) {
    fail(e.message);
  }
  body.dataset.charts = String(drawn);
  if (!errors.length) body.dataset.render = 'ok';
})();
