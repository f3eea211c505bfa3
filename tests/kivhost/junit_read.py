# Reads a JUnit file with a real consumer (junitparser) and prints what it understood, one
# fact a line, for the process tests to compare: suite, its properties, each case's outcome.
import sys

from junitparser import Error, Failure, JUnitXml, Properties, Skipped

xml = JUnitXml.fromfile(sys.argv[1])
for suite in xml:
    print(f"suite|{suite.name}|{suite.tests}|{suite.failures}|{suite.errors}|{suite.skipped}|"
          f"{suite.hostname}|{suite.timestamp}")
    for prop in suite.properties():
        print(f"prop|{prop.name}|{prop.value}")
    for case in suite:
        kinds = {Failure: "failure", Error: "error", Skipped: "skipped"}
        results = [(kinds[type(r)], r.type or "", r.message or "") for r in case.result] or [("pass", "", "")]
        for kind, kind_type, message in results:
            print(f"case|{case.name}|{kind}|{kind_type}|{message}")
        for props in case.iterchildren(Properties):
            for prop in props:
                print(f"caseprop|{case.name}|{prop.name}|{prop.value}")
