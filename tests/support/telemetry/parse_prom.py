#!/usr/bin/python3
"""Reads a telemetry file with the Prometheus client's own parser of the text
exposition format and prints its samples as JSON: one object per sample with
the metric family's type. Also holds the file to the naming rules the daemon
follows. Exits 1 with the reason when the file breaks the format or a rule."""
import json
import re
import sys

from prometheus_client.parser import text_string_to_metric_families


def main(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if not text.endswith("\n"):
        raise ValueError("the file does not end with a line end")
    helped = set(re.findall(r"^# HELP (\S+) ", text, re.M))
    typed = dict(re.findall(r"^# TYPE (\S+) (\S+)$", text, re.M))
    samples = []
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            if not s.name.startswith("corvane_"):
                raise ValueError(f"{s.name}: not under the prefix corvane_")
            if family.type == "counter" and not s.name.endswith("_total"):
                raise ValueError(f"{s.name}: a counter without _total")
            if family.type != "counter" and s.name.endswith("_total"):
                raise ValueError(f"{s.name}: _total on a {family.type}")
            if s.name not in helped or s.name not in typed:
                raise ValueError(f"{s.name}: no HELP or TYPE line of its own")
            samples.append({"name": s.name, "type": family.type,
                            "labels": s.labels, "value": s.value})
    json.dump(samples, sys.stdout, sort_keys=True)


if __name__ == "__main__":
    try:
        main(sys.argv[1])
    except (ValueError, OSError) as e:
        print(f"invalid telemetry file: {e}", file=sys.stderr)
        sys.exit(1)
