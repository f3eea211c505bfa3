// Which backend a --db value names, how it is shown, and opening it.
#include "results/results_store.h"

#include <libpq-fe.h>

#include <cctype>
#include <cstring>

#include "results/results_db.h"
#include "results/results_pg.h"

namespace kivhost {

namespace {

int (*stop_count)() = nullptr;

}  // namespace

void set_stop_signal_count(int (*count)()) { stop_count = count; }
int stop_signals_seen() { return stop_count ? stop_count() : 0; }

namespace {

// Sorts a --db text into PostgreSQL or SQLite, then masks it for display or opens the matching
// backend. A URI prefix settles the choice at once; otherwise the first word must be a libpq
// keyword followed by an equals sign, and whatever fails both tests is taken as a file path.
// Masking and both open functions share this one test, so they agree about a given text. Masking
// has libpq parse the string first, then edits the original text, with separate routines for URIs
// and key=value strings.
bool starts_with(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

bool is_uri(const std::string &db) { return starts_with(db, "postgresql://") || starts_with(db, "postgres://"); }

// libpq's own keywords ("host", "dbname", "sslmode", ...).
bool libpq_keyword(const std::string &word) {
    // The keywords come from the linked libpq, so no list needs upkeep here. The array ends at a
    // null keyword; a null array, returned when memory runs out, leaves the word unknown.
    PQconninfoOption *options = PQconndefaults();
    bool found = false;
    for (PQconninfoOption *o = options; o && o->keyword; ++o)
        if (word == o->keyword) found = true;
    PQconninfoFree(options);
    return found;
}

// The value of a key=value string that starts at `at`, as libpq reads it: quoted with single
// quotes (a backslash escapes), else up to white space. Returns the index past it.
size_t value_end(const std::string &text, size_t at) {
    if (at < text.size() && text[at] == '\'') {
        for (size_t k = at + 1; k < text.size(); ++k) {
            // Steps over the escaped character, so the inner quote of 'a\'b' does not end the
            // value.
            if (text[k] == '\\') ++k;
            else if (text[k] == '\'') return k + 1;
        }
        return text.size();
    }
    size_t k = at;
    while (k < text.size() && !std::isspace(static_cast<unsigned char>(text[k]))) {
        if (text[k] == '\\') ++k;
        ++k;
    }
    return std::min(k, text.size());
}

std::string masked_key_values(const std::string &text) {
    std::string out;
    size_t k = 0;
    while (k < text.size()) {
        if (std::isspace(static_cast<unsigned char>(text[k]))) {
            out += text[k++];
            continue;
        }
        size_t key_start = k;
        while (k < text.size() && text[k] != '=' && !std::isspace(static_cast<unsigned char>(text[k]))) ++k;
        std::string key = text.substr(key_start, k - key_start);
        out += key;
        while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) out += text[k++];
        if (k >= text.size() || text[k] != '=') continue;
        out += text[k++];
        while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) out += text[k++];
        size_t end = value_end(text, k);
        // The mask covers the quotes too: password='a b' host=db1 becomes password=*** host=db1.
        out += key == "password" ? "***" : text.substr(k, end - k);
        k = end;
    }
    return out;
}

std::string masked_uri(const std::string &uri) {
    std::string out = uri;
    // The user part ends at the first '@' before any '/', as libpq reads it: a password may
    // hold a '?' (postgresql://kiv:Sec?ret@host/db).
    size_t start = out.find("://") + 3;
    size_t at = out.find_first_of("@/", start);
    size_t query_from = start;
    if (at != std::string::npos && out[at] == '@') {
        size_t colon = out.find(':', start);
        if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
        query_from = out.find('@', start) + 1;
    }
    size_t query = out.find('?', query_from);
    while (query != std::string::npos) {
        size_t key = query + 1;
        size_t next = out.find('&', key);
        size_t eq = out.find('=', key);
        if (eq != std::string::npos && (next == std::string::npos || eq < next) &&
            out.compare(key, eq - key, "password") == 0) {
            size_t value_end = next == std::string::npos ? out.size() : next;
            out.replace(eq + 1, value_end - eq - 1, "***");
            next = out.find('&', eq);
        }
        query = next;
    }
    return out;
}

}  // namespace

bool is_postgres_target(const std::string &db) {
    if (is_uri(db)) return true;
    // A key=value string: its first word is one of libpq's keywords, followed by '='.
    size_t k = 0;
    while (k < db.size() && std::isspace(static_cast<unsigned char>(db[k]))) ++k;
    size_t start = k;
    while (k < db.size() && (std::isalnum(static_cast<unsigned char>(db[k])) || db[k] == '_')) ++k;
    size_t word_end = k;
    while (k < db.size() && std::isspace(static_cast<unsigned char>(db[k]))) ++k;
    // "host = db1" passes, since white space may precede the equals sign; "runs.sqlite" stops at
    // the dot and is a path, as is "foo=1", whose word libpq does not know.
    return word_end > start && k < db.size() && db[k] == '=' && libpq_keyword(db.substr(start, word_end - start));
}

std::string masked_target(const std::string &db) {
    if (!is_postgres_target(db)) return db;
    // What libpq cannot read is not shown at all: a password without its "=" would be.
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(db.c_str(), &error);
    if (error) PQfreemem(error);
    if (!options) return is_uri(db) ? db.substr(0, db.find("://") + 3) + "..." : "...";
    std::string password;
    for (PQconninfoOption *o = options; o->keyword; ++o)
        if (std::strcmp(o->keyword, "password") == 0 && o->val) password = o->val;
    PQconninfoFree(options);
    std::string shown = is_uri(db) ? masked_uri(db) : masked_key_values(db);
    // Whatever the text's form, the password libpq read is never shown.
    if (!password.empty())
        for (size_t at; (at = shown.find(password)) != std::string::npos;) shown.replace(at, password.size(), "***");
    return shown;
}

std::unique_ptr<ResultsStore> open_store_for_writing(const std::string &db, bool make_folder) {
    if (is_postgres_target(db)) return std::make_unique<PgStore>(PgStore::open(db));
    return std::make_unique<SqliteStore>(SqliteStore::open_for_writing(db, make_folder));
}

std::unique_ptr<ResultsStore> open_store_for_reading(const std::string &db) {
    if (is_postgres_target(db)) return std::make_unique<PgStore>(PgStore::open(db, false));
    auto store = SqliteStore::open_for_reading(db);
    if (!store) return nullptr;
    return std::make_unique<SqliteStore>(std::move(*store));
}

}  // namespace kivhost
