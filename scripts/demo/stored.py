#!/usr/bin/env python3
"""What the demo's collector stored, read back through its read API.

  stored.py wait-api URL SECONDS          until the collector answers
  stored.py wait-report URL AFTER SECONDS until a report newer than AFTER (Unix seconds) is
                                          stored; prints its time stamp
  stored.py show URL TIMESTAMP            the rows stored for the report of TIMESTAMP
  stored.py compare URL REPORTS           each report the daemon logged (REPORTS: its log at
                                          debug level, or one body a line) against the API's
                                          totals for its time stamp; status 1 on a difference
"""
import json
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

COUNTERS = ("tcp_send", "tcp_recv", "udp_send", "udp_recv")
PROTO = {0: "-", 4: "IPv4", 6: "IPv6"}


def get(url):
    with urllib.request.urlopen(url, timeout=10) as answer:
        return json.load(answer)


def hosts(base):
    return get(f"{base}/api/hosts")["hosts"]


def wait_api(base, seconds):
    deadline = time.monotonic() + seconds
    while True:
        try:
            hosts(base)
            return 0
        except (urllib.error.URLError, ConnectionError, OSError):
            if time.monotonic() > deadline:
                print(f"stored.py: {base} did not answer within {seconds} s", file=sys.stderr)
                return 1
            time.sleep(0.2)


def wait_report(base, after, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        newest = max((h["last_report"] for h in hosts(base)), default=0)
        if newest > after:
            print(newest)
            return 0
        time.sleep(0.3)
    print(f"stored.py: no report after {after} stored within {seconds} s", file=sys.stderr)
    return 1


def report_series(base, timestamp, sn=None):
    """The series of one report (of one host, when sn is given): stored rows by location."""
    host = f"&sn={urllib.parse.quote(sn, safe='')}" if sn is not None else ""
    answer = get(f"{base}/api/traffic?from={timestamp}&to={timestamp + 1}&step=300"
                 f"&by=country,prov,isp,proto&limit=1000{host}")
    return answer["series"]


def width(text):
    # CJK names take two columns in a terminal.
    return sum(2 if ord(c) >= 0x1100 else 1 for c in text)


def pad(text, n):
    return text + " " * max(0, n - width(text))


def show(base, timestamp):
    series = report_series(base, timestamp)
    head = ["country", "province", "ISP", "IP", *COUNTERS]
    rows = []
    for s in series:
        g = s["group"]
        rows.append([g.get("country_name", "?"), g.get("prov_name", "?"), g.get("isp_name", "?"),
                     PROTO.get(g.get("proto"), str(g.get("proto"))),
                     *(s["total"][c] for c in COUNTERS)])
    widths = [max(width(r[i]) for r in [head, *rows]) for i in range(len(head))]
    for r in [head, *rows]:
        print("  ".join(pad(cell, widths[i]) if i < 4 else cell.rjust(widths[i])
                        for i, cell in enumerate(r)))
    return 0


def posted_reports(path):
    """Every report the daemon logged before posting it (a daemon log at debug level), or one
    report body a line."""
    text = open(path, encoding="utf-8", errors="replace").read()
    marker = "aggregate data to be posted:"
    if marker not in text:
        return [json.loads(line) for line in text.splitlines() if line.strip()]
    decoder = json.JSONDecoder()
    reports = []
    at = text.find(marker)
    while at >= 0:
        start = text.index("{", at)
        report, end = decoder.raw_decode(text, start)
        reports.append(report)
        at = text.find(marker, end)
    return reports


def compare(base, log):
    reports = posted_reports(log)
    if not reports:
        print(f"stored.py: no report in {log}", file=sys.stderr)
        return 1
    print(f"{'report (UTC)':<20} {'rows':>4}  {'':<6}" + "".join(f"{c:>14}" for c in COUNTERS))
    differ = 0
    for report in reports:
        ts = report["timestamp"]
        sent = [sum(row["traffic"][c] for row in report["data"] or []) for c in COUNTERS]
        series = report_series(base, ts, report["sn"])
        stored = [sum(int(s["total"][c]) for s in series) for c in COUNTERS]
        when = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(ts))
        rows = len(report["data"] or [])
        verdict = "equal" if sent == stored else "DIFFERENT"
        differ += sent != stored
        print(f"{when:<20} {rows:>4}  {'posted':<6}" + "".join(f"{v:>14}" for v in sent))
        print(f"{'':<20} {len(series):>4}  {'stored':<6}" + "".join(f"{v:>14}" for v in stored)
              + f"  {verdict}")
    print(f"{len(reports)} reports posted, {len(reports) - differ} stored with equal totals")
    return 1 if differ else 0


def main(argv):
    if len(argv) >= 3 and argv[0] == "wait-api":
        return wait_api(argv[1], float(argv[2]))
    if len(argv) >= 4 and argv[0] == "wait-report":
        return wait_report(argv[1], int(argv[2]), float(argv[3]))
    if len(argv) >= 3 and argv[0] == "show":
        return show(argv[1], int(argv[2]))
    if len(argv) >= 3 and argv[0] == "compare":
        return compare(argv[1], argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
