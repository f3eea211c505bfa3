#!/usr/bin/env python3
"""Masks in place what differs from one run of kivhost to the next in the files that
scripts/capture-outputs.sh keeps: the stream's timing (its rate, its largest gap, the times of
its readings), and the module's thread ids. Run ids, times, durations and the version are
masked by the script itself."""
import json
import re
import sys

NUMBER = r'-?[0-9][0-9.e+-]*'
TIMED = ('rate', 'largest gap')  # the stream figures that follow the machine's clock


def mask_number_fields(text):
    return re.sub(r'(": ?)' + NUMBER, r'\1N', text)


def mask_chart_data(line):
    start = line.index('>') + 1
    end = line.rindex('</script>')
    data = json.loads(line[start:end])
    for chart in data.get('charts', []):
        if chart.get('kind') == 'stream':
            chart['points'] = [['T', v] for _, v in chart.get('points', [])]
        title = chart.get('title', '') + ' ' + str(chart.get('measurement', ''))
        if any(name in title for name in TIMED):
            for key in list(chart):
                if key not in ('id', 'kind', 'title', 'unit', 'item', 'measurement', 'axis', 'limit_name'):
                    chart[key] = 'N'
    return line[:start] + json.dumps(data, ensure_ascii=False, sort_keys=True) + line[end:]


def mask(path):
    with open(path, encoding='utf-8', errors='surrogateescape') as f:
        lines = f.read().split('\n')
    out = []
    for line in lines:
        line = re.sub(r'thread id=[0-9]+', 'thread id=N', line)
        line = re.sub(r'"(rate_hz|largest_gap_ms|max_gap_ms)": ?' + NUMBER, r'"\1": N', line)
        line = re.sub(r'\b(rate|largest gap) = [0-9.]+', r'\1 = N', line)
        if 'id="kiv-data"' in line:
            line = mask_chart_data(line)
        if re.search(r'"name": ?"(rate|largest gap)"', line) and line.rstrip().rstrip(',').endswith('}'):
            line = mask_number_fields(line)  # one object on this line (the event stream)
        if re.search(r'rate \(Hz\)|largest gap', line) and not line.startswith('INSERT'):
            line = re.sub(r'(?<![\w(])' + NUMBER + r'(?![\w)])', 'N', line)
        if line.startswith('INSERT INTO') and ("'rate'" in line or 'stream_figures' in line):
            line = re.sub(r'(?<=[,(])' + NUMBER + r'(?=[,)])', 'N', line)
        if line.startswith('INSERT INTO'):
            # Durations, as SQLite writes a double that took its time: many digits.
            line = re.sub(r'(?<=[,(])[0-9]+\.[0-9]{9,}(e[-+][0-9]+)?(?=[,)])', 'D', line)
        out.append(line)
    # A pretty-printed object of a timed figure: every number in it, from its "{" to its "}".
    for i, line in enumerate(out):
        if not re.search(r'^\s+"name": ?"(rate|largest gap)",?$', line):
            continue
        indent = len(line) - len(line.lstrip())
        begin = i
        while begin > 0 and not (out[begin - 1].rstrip().endswith('{') and
                                 len(out[begin - 1]) - len(out[begin - 1].lstrip()) < indent):
            begin -= 1
        end = i
        while end + 1 < len(out) and not (out[end + 1].lstrip().startswith('}') and
                                          len(out[end + 1]) - len(out[end + 1].lstrip()) < indent):
            end += 1
        for j in range(begin, end + 1):
            out[j] = mask_number_fields(out[j])
    # A text table's columns are as wide as their widest masked value was: one space apart.
    if path.endswith('.out') and any('rate (Hz)' in line for line in out):
        out = [re.sub(r'  +', ' ', line) for line in out]
    with open(path, 'w', encoding='utf-8', errors='surrogateescape') as f:
        f.write('\n'.join(out))


for p in sys.argv[1:]:
    mask(p)
