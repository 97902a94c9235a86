#!/usr/bin/env python3
"""The shipped dashboard and the rules' tests, checked without a Prometheus.

The dashboard (Grafana's JSON model, provisioned as a file) must be valid JSON with the
model's required fields: uid, title, schema version, a template variable `instance`, and
every panel but the rows with a datasource and targets, each target a query with a
refId; every query is for the row's driver (`$instance`), so that the row repeats per
driver. The rules' tests must have, for every alert of the rules file, a case where it
fires and a case where it stays silent.

Usage: monitoring_files_test.py RULES_FILE RULES_TEST_FILE DASHBOARD_FILE
"""
import json
import re
import sys


def dashboard_faults(path):
    try:
        with open(path) as f:
            model = json.load(f)
    except (OSError, ValueError) as error:
        return [f"{path}: {error}"]
    faults = []
    for field, kind in (("uid", str), ("title", str), ("schemaVersion", int), ("panels", list),
                        ("templating", dict)):
        if not isinstance(model.get(field), kind) or not model[field]:
            faults.append(f"no {field} ({kind.__name__})")
    variables = {v.get("name"): v for v in model.get("templating", {}).get("list", [])}
    if "instance" not in variables:
        faults.append("no template variable `instance`")
    ids = [p.get("id") for p in model.get("panels", [])]
    if len(set(ids)) != len(ids) or None in ids:
        faults.append(f"panel ids missing or repeated: {ids}")
    rows = [p for p in model.get("panels", []) if p.get("type") == "row"]
    if not any(row.get("repeat") == "instance" for row in rows):
        faults.append("no row repeated per instance")
    for panel in model.get("panels", []):
        title = panel.get("title") or f"panel {panel.get('id')}"
        if panel.get("type") == "row":
            continue
        if not panel.get("type") or not panel.get("gridPos"):
            faults.append(f"{title}: no type or gridPos")
        if not isinstance(panel.get("datasource"), dict) or not panel["datasource"].get("uid"):
            faults.append(f"{title}: no datasource")
        targets = panel.get("targets")
        if not targets:
            faults.append(f"{title}: no targets")
            continue
        for target in targets:
            if not target.get("refId") or not target.get("expr"):
                faults.append(f"{title}: a target without refId or expr")
            elif 'instance="$instance"' not in target["expr"]:
                faults.append(f"{title}: {target['expr']} is not for the row's instance")
    return faults


def alert_names(rules_path):
    with open(rules_path) as f:
        return re.findall(r"(?m)^\s*- alert:\s*(\w+)\s*$", f.read())


def rules_test_faults(rules_path, test_path):
    """Every alert has an eval case expecting it to fire and one expecting silence."""
    with open(test_path) as f:
        text = f.read()
    fires, silent = set(), set()
    for case in re.split(r"(?m)^\s*- eval_time:", text)[1:]:
        name = re.search(r"alertname:\s*(\w+)", case)
        if not name:
            continue
        (fires if "exp_alerts:" in case else silent).add(name.group(1))
    faults = []
    for alert in alert_names(rules_path):
        if alert not in fires:
            faults.append(f"{alert}: no test where it fires")
        if alert not in silent:
            faults.append(f"{alert}: no test where it stays silent")
    return faults


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    rules, tests, dashboard = sys.argv[1:]
    names = alert_names(rules)
    faults = [] if names else [f"{rules}: no alerts"]
    faults += rules_test_faults(rules, tests)
    faults += [f"{dashboard}: {fault}" for fault in dashboard_faults(dashboard)]
    for fault in faults:
        print("FAIL:", fault)
    print(f"{len(names)} alerts, their tests and the dashboard checked: {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
