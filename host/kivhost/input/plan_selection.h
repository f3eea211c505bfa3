// Slicing a plan: which items `-k` selects, and the listing `plan --list` prints.
#pragma once

#include <string>
#include <vector>

#include "input/test_plan.h"

namespace kivhost {

// True when `keywords` is empty or the item's name holds one of them (case-sensitive, as the
// plan writes it).
bool item_selected(const TestItem &item, const std::vector<std::string> &keywords);

// How many of the plan's items `keywords` selects.
size_t matching_items(const TestPlan &plan, const std::vector<std::string> &keywords);

// "'gyro' or 'accel'", for a message.
std::string keywords_text(const std::vector<std::string> &keywords);

// The plan's items as table rows: a heading, then number, name, sub-command and what it
// measures ("Acc: x [-0.5, 0.5], y [-0.5, 0.5], z [9.3, 10.3]").
std::vector<std::vector<std::string>> plan_listing(const TestPlan &plan);

// What an item measures, in a few words.
std::string item_measures(const TestItem &item);

}  // namespace kivhost
