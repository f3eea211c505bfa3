// Slicing a plan: which items `-k` selects, and the listing `plan --list` prints.
#pragma once

#include <string>
#include <vector>

#include "input/test_plan.h"

namespace kivhost {

// A -k expression, as pytest reads one: names matched against an item's name as a part of it,
// whatever the case ("gyro" selects "Gyroscope board test"), joined by `not`, `and`, `or` and
// parentheses, `not` binding tightest, then `and`, then `or`. Words next to each other without
// an operator are one name with a space ("board test"); a name in quotes may hold anything but
// its quote ("'not a word'").
class KeywordExpression {
  public:
    // Throws InputError naming the expression, what was expected and where.
    static KeywordExpression parse(const std::string &text);
    bool matches(const std::string &name) const;

    struct Node {
        enum class Kind { Name, Not, And, Or } kind = Kind::Name;
        std::string name;  // folded to lower case
        std::vector<Node> operands;
    };

  private:
    Node root_;
};

// Which items a run takes: those that every given choice takes (-k: any of its expressions;
// --item: the numbers `plan --list` shows). No choice: every item.
class ItemSelection {
  public:
    ItemSelection() = default;
    // Throws InputError for an expression that cannot be read, an item number that is no
    // number or beyond the plan, and for a choice that takes no item at all.
    ItemSelection(const TestPlan &plan, const std::vector<std::string> &keywords,
                  const std::vector<std::string> &numbers);

    enum class Why { Taken, NotKeyword, NotNumber };
    // Item `index` (from 0) of the plan.
    Why of(size_t index, const TestItem &item) const;

  private:
    std::vector<KeywordExpression> keywords_;
    std::vector<bool> numbers_;  // by index; empty: every number
};

// "'gyro' or 'accel'", for a message.
std::string keywords_text(const std::vector<std::string> &keywords);

// The plan's items as table rows: a heading, then number, name, sub-command and what it
// measures ("Acc: x [-0.5, 0.5], y [-0.5, 0.5], z [9.3, 10.3]").
std::vector<std::vector<std::string>> plan_listing(const TestPlan &plan);

// What an item measures, in a few words.
std::string item_measures(const TestItem &item);

}  // namespace kivhost
