/*
 * Decides which items of a plan a run takes, and puts into words what each item measures. An
 * expression is read once, by recursive descent, into a tree of nodes, and that tree is walked for
 * each item name asked about. ItemSelection does its reading on construction, so input it cannot
 * read throws before a selection exists, and of() then only looks things up. Names in the
 * expression and names of items go through the same lower-casing, which is what makes matching
 * ignore case. The listing is independent of any selection and works from an item's parameters,
 * limits and sensor kind.
 */
#include "input/plan_selection.h"

#include <algorithm>
#include <cctype>

#include "common/errors.h"
#include "common/number_forms.h"
#include "judge/sensor_kinds.h"

namespace kivhost {

namespace {

// Null means the item does not have the key. Otherwise the pointer leads into item.params and
// holds only as long as the item is unchanged.
const std::string *param(const TestItem &item, const std::string &key) {
    for (const auto &[k, v] : item.params)
        if (k == key) return &v;
    return nullptr;
}

// "[-0.5, 0.5]", "at least 2", "at most 3", or empty when neither limit is given.
std::string window_text(const std::string *low, const std::string *high) {
    if (low && high) return "[" + *low + ", " + *high + "]";
    if (low) return "at least " + *low;
    if (high) return "at most " + *high;
    return "";
}

// Limits appear in the plan's own text, not reformatted. A value with neither limit is left out,
// so an item without limits gives an empty text and item_measures() then drops the colon.
std::string board_limits(const TestItem &item, const SensorKind &kind) {
    std::string text;
    for (const std::string &name : value_names(kind)) {
        LimitKeys keys = limit_keys(name);
        std::string window = window_text(param(item, keys.low), param(item, keys.high));
        if (window.empty()) continue;
        text += (text.empty() ? "" : ", ") + name + " " + window;
    }
    return text;
}

std::string number_text(double value) { return formatted("%g", value); }

// Rate and gap are shown with their numbers, while mean and sd limits are only named, as in
// "x.mean".
std::string stream_limits(const StreamLimits &l) {
    std::vector<std::string> parts;
    if (l.min_rate_hz || l.max_rate_hz) {
        std::string low = l.min_rate_hz ? number_text(*l.min_rate_hz) : "";
        std::string high = l.max_rate_hz ? number_text(*l.max_rate_hz) : "";
        // window_text() knows a missing limit by its null pointer, not by an empty text: a minimum
        // of 50 alone reads "rate at least 50 Hz".
        parts.push_back("rate " + window_text(l.min_rate_hz ? &low : nullptr, l.max_rate_hz ? &high : nullptr) + " Hz");
    }
    if (l.max_gap_ms) parts.push_back("gap at most " + number_text(*l.max_gap_ms) + " ms");
    for (const auto &entry : l.mean) parts.push_back(entry.first + ".mean");
    for (const auto &entry : l.sd) parts.push_back(entry.first + ".sd");
    std::string text;
    for (const std::string &p : parts) text += (text.empty() ? "" : ", ") + p;
    return text;
}

}  // namespace

namespace {

// The cast to unsigned char is needed because tolower() is undefined for negative values, which
// bytes from 0x80 up are where char is signed.
std::string folded(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Deep enough for any expression a person writes; bounded, so that a pasted wall of '(' is a
// message, not a stack overflow.
constexpr int kDeepest = 64;

// Reads with one token of lookahead: each rule finds its first token already in token_ and leaves
// there the first one it did not use. any_of() calls all_of(), which calls negated(), which calls
// operand(), so the later a rule comes in this chain, the tighter it binds.
class ExpressionReader {
  public:
    // Loads the first token, which the rules rely on. Only a reference to the text is kept, so the
    // reader must not outlive it.
    explicit ExpressionReader(const std::string &text) : text_(text) { next(); }

    KeywordExpression::Node expression() {
        KeywordExpression::Node node = any_of(0);
        // any_of() stops at a token it cannot use, so whatever is left is an error: "a)" stops at
        // the parenthesis, "a not b" at the 'not'.
        if (token_ == Token::Close) fail("')' without its '('");
        if (token_ != Token::End) fail("an operator expected");
        return node;
    }

  private:
    enum class Token { End, Word, Quoted, Not, And, Or, Open, Close };
    using Node = KeywordExpression::Node;

    [[noreturn]] void fail(const std::string &what) const {
        std::string where = token_ == Token::End ? "at its end" : "at column " + std::to_string(token_at_ + 1);
        throw InputError("-k '" + text_ + "': " + what + " " + where);
    }

    void next() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
        token_at_ = at_;
        word_.clear();
        if (at_ >= text_.size()) {
            token_ = Token::End;
            return;
        }
        char c = text_[at_];
        if (c == '(' || c == ')') {
            token_ = c == '(' ? Token::Open : Token::Close;
            ++at_;
            return;
        }
        // A quote opens a quoted name only at the start of a token; inside a word such as "don't"
        // it is an ordinary character.
        if (c == '\'' || c == '"') {
            size_t close = text_.find(c, at_ + 1);
            if (close == std::string::npos) fail(std::string("the quote ") + c + " is not closed");
            word_ = text_.substr(at_ + 1, close - at_ - 1);
            at_ = close + 1;
            // A kind of its own, so that a quoted 'and' or '(' is part of a name and not an
            // operator.
            token_ = Token::Quoted;
            return;
        }
        size_t end = at_;
        while (end < text_.size() && !std::isspace(static_cast<unsigned char>(text_[end])) && text_[end] != '(' &&
               text_[end] != ')')
            ++end;
        word_ = text_.substr(at_, end - at_);
        at_ = end;
        // Operators are whole words in lower case: "AND" and "android" are both names.
        token_ = word_ == "not" ? Token::Not : word_ == "and" ? Token::And : word_ == "or" ? Token::Or : Token::Word;
    }

    Node joined(Node::Kind kind, Node left, Node right) {
        Node node;
        node.kind = kind;
        node.operands.push_back(std::move(left));
        node.operands.push_back(std::move(right));
        return node;
    }

    Node any_of(int depth) {
        Node node = all_of(depth);
        while (token_ == Token::Or) {
            next();
            // Chains group to the left, "a or b or c" as (a or b) or c. The depth stays the same,
            // since only 'not' and '(' add a level.
            node = joined(Node::Kind::Or, std::move(node), all_of(depth));
        }
        return node;
    }

    Node all_of(int depth) {
        Node node = negated(depth);
        while (token_ == Token::And) {
            next();
            node = joined(Node::Kind::And, std::move(node), negated(depth));
        }
        return node;
    }

    Node negated(int depth) {
        // Parentheses and chains of 'not' both come through here with a greater depth, so this one
        // check bounds how deep the reader recurses.
        if (depth > kDeepest) fail("more than " + std::to_string(kDeepest) + " levels deep");
        if (token_ != Token::Not) return operand(depth);
        next();
        Node node;
        node.kind = Node::Kind::Not;
        // The operand is another negated(), not an all_of(), so "not a and b" means (not a) and b,
        // and "not not a" can be read.
        node.operands.push_back(negated(depth + 1));
        return node;
    }

    Node operand(int depth) {
        if (token_ == Token::Open) {
            next();
            Node node = any_of(depth + 1);
            if (token_ != Token::Close) fail("')' expected");
            next();
            return node;
        }
        if (token_ != Token::Word && token_ != Token::Quoted) fail("a name, 'not' or '(' expected");
        Node node;
        // Neighbouring words and quoted names join with one space, however many the text had
        // between them. The check above makes sure that there is at least one.
        while (token_ == Token::Word || token_ == Token::Quoted) {
            node.name += (node.name.empty() ? "" : " ") + folded(word_);
            next();
        }
        return node;
    }

    const std::string &text_;
    size_t at_ = 0, token_at_ = 0;
    Token token_ = Token::End;
    std::string word_;
};

// Relies on the shape the reader builds: one operand under Not, two under And and Or. The name
// must already be folded.
bool holds(const KeywordExpression::Node &node, const std::string &name) {
    using Kind = KeywordExpression::Node::Kind;
    switch (node.kind) {
        case Kind::Name: return name.find(node.name) != std::string::npos;
        case Kind::Not: return !holds(node.operands[0], name);
        case Kind::And: return holds(node.operands[0], name) && holds(node.operands[1], name);
        case Kind::Or: return holds(node.operands[0], name) || holds(node.operands[1], name);
    }
    return false;
}

// "3", "2-4": the numbers (from 1) they name, within the plan's `count` items.
void take_numbers(const std::string &text, size_t count, std::vector<bool> &taken) {
    auto number = [&](const std::string &part) -> size_t {
        // Nine digits at most keep std::stoul within range. Spaces and signs are no digits, so "2
        // - 4" is refused.
        bool digits = !part.empty() && part.size() <= 9 &&
                      std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) throw InputError("--item '" + text + "': '" + part + "' is no item number (1, 3,5 or 2-4)");
        size_t n = std::stoul(part);
        if (n < 1 || n > count)
            throw InputError("--item '" + text + "': the plan has no item " + part + ", only 1 to " +
                             std::to_string(count) + " (kivhost plan --list numbers them)");
        return n;
    };
    size_t at = 0;
    for (;;) {
        size_t comma = text.find(',', at);
        // An empty part is passed on to number() and refused there, so "1,,3" and a trailing comma
        // throw.
        std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t dash = part.find('-');
        size_t first = number(part.substr(0, dash));
        size_t last = dash == std::string::npos ? first : number(part.substr(dash + 1));
        if (last < first) throw InputError("--item '" + text + "': the range " + part + " runs backwards");
        // Numbers start at 1 and indexes at 0: "2-4" sets 1 to 3. Marks only add up, so repeated
        // numbers and overlapping ranges do no harm.
        for (size_t n = first; n <= last; ++n) taken[n - 1] = true;
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
}

}  // namespace

KeywordExpression KeywordExpression::parse(const std::string &text) {
    KeywordExpression e;
    e.root_ = ExpressionReader(text).expression();
    return e;
}

bool KeywordExpression::matches(const std::string &name) const { return holds(root_, folded(name)); }

// numbers_ is sized only when numbers were given; left empty, it means no restriction to of().
ItemSelection::ItemSelection(const TestPlan &plan, const std::vector<std::string> &keywords,
                             const std::vector<std::string> &numbers) {
    for (const std::string &k : keywords) keywords_.push_back(KeywordExpression::parse(k));
    if (!numbers.empty()) {
        numbers_.assign(plan.items.size(), false);
        for (const std::string &n : numbers) take_numbers(n, plan.items.size(), numbers_);
    }
    bool any = false;
    // Asks of() itself, so this check and the later run cannot disagree on what is taken.
    for (size_t i = 0; i < plan.items.size() && !any; ++i) any = of(i, plan.items[i]) == Why::Taken;
    if (any) return;
    std::string with = numbers.empty() ? "" : " among the items --item names";
    // Without keywords only an empty plan gets here, since each number that was read has marked an
    // existing item; that case passes silently.
    if (!keywords.empty())
        throw InputError("no item's name holds " + keywords_text(keywords) + with +
                         " (kivhost plan --list shows them)");
}

// Numbers are checked first, so an item that fails both choices reports NotNumber. The index must
// belong to the plan given at construction, as numbers_ has one entry for each of its items.
ItemSelection::Why ItemSelection::of(size_t index, const TestItem &item) const {
    if (!numbers_.empty() && !numbers_[index]) return Why::NotNumber;
    if (keywords_.empty()) return Why::Taken;
    for (const KeywordExpression &k : keywords_)
        if (k.matches(item.name)) return Why::Taken;
    return Why::NotKeyword;
}

std::string keywords_text(const std::vector<std::string> &keywords) {
    std::string text;
    for (size_t i = 0; i < keywords.size(); ++i)
        text += (i == 0 ? "" : " or ") + ("'" + keywords[i] + "'");
    return text;
}

std::string item_measures(const TestItem &item) {
    if (item.is_step()) return "operator: " + item.step;
    const std::string *type = param(item, "type");
    // A missing type and an unknown one both give null here; the next line tells them apart for
    // the text.
    const SensorKind *kind = type ? sensor_kind_by_type_param(*type) : nullptr;
    std::string sensor = kind ? kind->display : type ? "type " + *type : "no sensor type";
    std::string text;
    if (item.subcmd == "pcba") {
        std::string limits = kind ? board_limits(item, *kind) : "";
        text = sensor + " board test" + (limits.empty() ? "" : ": " + limits);
    } else if (item.subcmd == "kiv") {
        text = "stream of " + sensor + (item.seconds ? " for " + seconds_text(*item.seconds) : " until Ctrl-C");
        std::string limits = stream_limits(item.limits);
        if (!limits.empty()) text += ": " + limits;
    } else if (item.subcmd == "calibration") {
        text = "calibration of " + sensor;
    } else {
        text = "sub-command " + item.subcmd;
    }
    if (item.expect_fail) text += " (expected to fail)";
    return text;
}

std::vector<std::vector<std::string>> plan_listing(const TestPlan &plan) {
    std::vector<std::vector<std::string>> rows{{"#", "item", "sub-command", "measures"}};
    for (size_t i = 0; i < plan.items.size(); ++i) {
        const TestItem &item = plan.items[i];
        // Counted from 1, as take_numbers() expects, so a number from the listing can be given to
        // --item as it stands.
        rows.push_back({std::to_string(i + 1), item.name, item.subcmd, item_measures(item)});
    }
    return rows;
}

}  // namespace kivhost
