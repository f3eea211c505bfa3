// The columns of the four relations a results store writes, named once for both backends: each
// column's name, its type on PostgreSQL (SQLite's follows from the field) and the field of the
// stored run it holds. Both stores build and bind their inserts from these lists and the SQLite
// store reads a run back through them. The migration steps stay the schema's history, written
// out as they were applied; a test of each backend checks that the steps arrive at these lists.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "record/stored_run.h"

namespace kivhost {

template <class Row>
struct StoredColumn {
    using Field = std::variant<std::string Row::*, long long Row::*, std::optional<long long> Row::*, double Row::*,
                               std::optional<double> Row::*, bool Row::*>;
    const char *name;
    Field field;
    const char *pg_type;         // as PostgreSQL's format_type() names it
    bool empty_is_null = false;  // a text: stored as NULL when empty
};

template <class Row>
struct StoredRelation {
    const char *table;
    const char *parent;  // the column holding the parent row's id, first in an insert; nullptr for none
    std::vector<StoredColumn<Row>> columns;
};

// SQLite's declared type of a column of this field.
template <class Row>
const char *sqlite_type(const StoredColumn<Row> &column) {
    switch (column.field.index()) {
    case 0: return "TEXT";
    case 3:
    case 4: return "REAL";
    default: return "INTEGER";
    }
}

namespace stored_columns_detail {
constexpr const char *kText = "text";
constexpr const char *kInt = "integer";
constexpr const char *kBig = "bigint";
constexpr const char *kReal = "double precision";
constexpr const char *kBool = "boolean";
constexpr const char *kTime = "timestamp with time zone";
}  // namespace stored_columns_detail

// A new column: appended here in the order of its migration step's ALTER TABLE ... ADD COLUMN.
inline const StoredRelation<StoredRun> kRunsRelation = [] {
    using namespace stored_columns_detail;
    using R = StoredRun;
    return StoredRelation<R>{"runs", nullptr,
                             {{"plan_name", &R::plan_name, kText},
                              {"plan_path", &R::plan_path, kText, true},
                              {"plan_sha256", &R::plan_sha256, kText, true},
                              {"started_at", &R::started_at, kTime},
                              {"ended_at", &R::ended_at, kTime},
                              {"duration_s", &R::duration_s, kReal},
                              {"finished", &R::finished, kBool},
                              {"interrupted", &R::interrupted, kBool},
                              {"stop_signal", &R::stop_signal, kInt},
                              {"outcome", &R::outcome, kText},
                              {"total", &R::total, kInt},
                              {"passed", &R::passed, kInt},
                              {"failed", &R::failed, kInt},
                              {"errors", &R::errors, kInt},
                              {"not_run", &R::not_run, kInt},
                              {"interrupted_items", &R::interrupted_items, kInt},
                              {"serial", &R::serial, kText, true},
                              {"station", &R::station, kText, true},
                              {"line", &R::line, kText, true},
                              {"operator", &R::operator_name, kText, true},
                              {"hostname", &R::hostname, kText, true},
                              {"kivhost_version", &R::kivhost_version, kText, true},
                              {"module_path", &R::module_path, kText, true},
                              {"module_size", &R::module_size, kBig},
                              {"module_sha256", &R::module_sha256, kText, true},
                              {"descriptor_name", &R::descriptor_name, kText, true},
                              {"descriptor_version", &R::descriptor_version, kInt},
                              {"device_name", &R::device_name, kText, true},
                              {"device_sha256", &R::device_sha256, kText, true},
                              {"seed", &R::seed, kBig},
                              {"uuid", &R::uuid, "uuid"},
                              {"report_path", &R::report_path, kText, true}}};
}();

inline const StoredRelation<StoredItem> kItemsRelation = [] {
    using namespace stored_columns_detail;
    using I = StoredItem;
    return StoredRelation<I>{"items", "run_id",
                             {{"position", &I::position, kInt},
                              {"name", &I::name, kText},
                              {"subcmd", &I::subcmd, kText},
                              {"params", &I::params, kText},
                              {"verdict", &I::verdict, kText},
                              {"status", &I::status, kInt},
                              {"duration_s", &I::duration_s, kReal},
                              {"message", &I::message, kText, true},
                              {"expect", &I::expect, kText},
                              {"timeout_s", &I::timeout_s, kReal}}};
}();

inline const StoredRelation<StoredMeasurement> kMeasurementsRelation = [] {
    using namespace stored_columns_detail;
    using M = StoredMeasurement;
    return StoredRelation<M>{"measurements", "item_id",
                             {{"attempt", &M::attempt, kInt},
                              {"name", &M::name, kText},
                              {"value", &M::value, kReal},
                              {"value_text", &M::value_text, kText, true},
                              {"low", &M::low, kReal},
                              {"high", &M::high, kReal},
                              {"low_missing", &M::low_missing, kBool},
                              {"high_missing", &M::high_missing, kBool},
                              {"unit", &M::unit, kText},
                              {"inside", &M::inside, kBool}}};
}();

inline const StoredRelation<StoredStream> kStreamFiguresRelation = [] {
    using namespace stored_columns_detail;
    using S = StoredStream;
    return StoredRelation<S>{"stream_figures", "item_id",
                             {{"readings", &S::readings, kBig},
                              {"duration_s", &S::duration_s, kReal},
                              {"rate_hz", &S::rate_hz, kReal},
                              {"max_gap_ms", &S::max_gap_ms, kReal},
                              {"non_finite", &S::non_finite, kBig},
                              {"stuck", &S::stuck, kBool},
                              {"axes", &S::axes, kText}}};
}();

// "parent, a, b, c": the columns of an insert (with the parent's id first) or a select.
template <class Row>
std::string column_names(const StoredRelation<Row> &relation, bool with_parent) {
    std::string out = with_parent && relation.parent ? relation.parent : "";
    for (const auto &column : relation.columns) {
        if (!out.empty()) out += ", ";
        out += column.name;
    }
    return out;
}

// The number of parameters of one row of an insert.
template <class Row>
size_t insert_width(const StoredRelation<Row> &relation) {
    return relation.columns.size() + (relation.parent ? 1 : 0);
}

// Hands each column's value of `row` to `sink`, in the list's order, as one of
// sink.text(s), sink.null(), sink.integer(v), sink.real(v) (a finite v) and sink.boolean(b).
// NULL for an unset value, a value that is not finite and an empty text marked so.
template <class Row, class Sink>
void put_columns(const StoredRelation<Row> &relation, const Row &row, Sink &sink) {
    for (const auto &column : relation.columns) {
        std::visit(
            [&](auto member) {
                using T = std::decay_t<decltype(row.*member)>;
                const T &value = row.*member;
                if constexpr (std::is_same_v<T, std::string>) {
                    if (column.empty_is_null && value.empty()) sink.null();
                    else sink.text(value);
                } else if constexpr (std::is_same_v<T, bool>) {
                    sink.boolean(value);
                } else if constexpr (std::is_same_v<T, long long>) {
                    sink.integer(value);
                } else if constexpr (std::is_same_v<T, double>) {
                    if (std::isfinite(value)) sink.real(value);
                    else sink.null();
                } else if constexpr (std::is_same_v<T, std::optional<double>>) {
                    if (value && std::isfinite(*value)) sink.real(*value);
                    else sink.null();
                } else {
                    if (value) sink.integer(*value);
                    else sink.null();
                }
            },
            column.field);
    }
}

}  // namespace kivhost
