// The JUnit XML report of a plan run, for CI dashboards: one test case per item, with its
// measurements as properties and its log as system-out.
#pragma once

#include <string>

#include "record/run_model.h"

namespace kivhost {

std::string junit_report(const PlanRun &run);

// Text made safe for XML 1.0 content and attributes: markup escaped, bytes that are not UTF-8
// and characters XML cannot carry (controls, U+FFFE, U+FFFF) replaced by U+FFFD.
std::string xml_escape(const std::string &text);

}  // namespace kivhost
