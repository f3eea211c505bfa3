// The live page's server: one thread reads the line's state whenever the database changes
// and publishes it as JSON; CivetWeb's threads serve the page's files and hand each waiting
// page the next state, a bounded number of them at once, each for a bounded time.
#include "commands/serve_command.h"

#include <arpa/inet.h>
#include <civetweb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "page/line_page.h"
#include "results/results_db.h"
#include "results/results_store.h"
#include "record/stored_run.h"
#include "run/module_host.h"

namespace kivhost {

namespace {

constexpr int kServerThreads = 24;
// Pages waiting for the next state at once; the rest of the threads stay free for the files
// and for the pages beyond this many, which are told to come back (503).
constexpr int kMaxWaiting = 16;
constexpr std::chrono::seconds kLongestWait{20};
// A state read again at least this often, for the clock's hour and shift.
constexpr std::chrono::seconds kReread{10};

struct Listen {
    std::string address, port, civetweb;  // civetweb: its listening_ports form
    bool loopback = false;
};

Listen parse_listen(const std::string &text) {
    Listen l;
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        throw InputError("--listen '" + text + "' is not ADDRESS:PORT (for example 127.0.0.1:8080 or [::1]:8080)");
    l.address = text.substr(0, colon);
    l.port = text.substr(colon + 1);
    if (l.port.size() > 5 || l.port.find_first_not_of("0123456789") != std::string::npos || std::stoi(l.port) > 65535)
        throw InputError("--listen '" + text + "': port '" + l.port + "' is not a number from 0 to 65535");
    bool v6 = l.address.size() > 2 && l.address.front() == '[' && l.address.back() == ']';
    std::string bare = v6 ? l.address.substr(1, l.address.size() - 2) : l.address;
    unsigned char raw[16];
    if (inet_pton(v6 ? AF_INET6 : AF_INET, bare.c_str(), raw) != 1)
        throw InputError("--listen '" + text + "': '" + l.address +
                         "' is no IP address (an IPv4 address, or an IPv6 one in brackets)");
    l.loopback = v6 ? bare == "::1" : raw[0] == 127;
    l.civetweb = (v6 ? "[" + bare + "]" : bare) + ":" + l.port;
    return l;
}

std::vector<int> parse_shifts(const std::string &text) {
    std::vector<int> minutes;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) {
        int h = -1, m = -1;
        char tail = 0;
        if (std::sscanf(part.c_str(), "%2d:%2d%c", &h, &m, &tail) != 2 || h < 0 || h > 23 || m < 0 || m > 59)
            throw InputError("--shifts '" + text + "': '" + part + "' is no time of day HH:MM");
        minutes.push_back(h * 60 + m);
    }
    if (minutes.empty()) throw InputError("--shifts '" + text + "' names no time");
    return minutes;
}

// The start of this clock hour and of this shift in local time, and an hour ago, as db_time().
LineSpans spans_now(const std::vector<int> &shift_starts) {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    std::tm hour = local;
    hour.tm_min = hour.tm_sec = 0;
    int minute_of_day = local.tm_hour * 60 + local.tm_min;
    int best = -1, latest = -1;
    for (int m : shift_starts) {
        if (m <= minute_of_day && m > best) best = m;
        latest = std::max(latest, m);
    }
    std::tm shift = local;
    shift.tm_sec = 0;
    if (best < 0) {  // before the day's first shift: the last one of yesterday
        shift.tm_mday -= 1;
        best = latest;
    }
    shift.tm_hour = best / 60;
    shift.tm_min = best % 60;
    hour.tm_isdst = shift.tm_isdst = -1;
    auto from = [](std::tm tm) { return db_time(std::chrono::system_clock::from_time_t(std::mktime(&tm))); };
    return {from(hour), from(shift), db_time(now - std::chrono::hours(1))};
}

// The state as last read, with its generation: a page that has seen generation N waits for N + 1.
class Published {
  public:
    void publish(std::string json_text) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            ++generation_;
            json_ = std::make_shared<const std::string>(std::move(json_text));
        }
        changed_.notify_all();
    }
    uint64_t next_generation() {
        std::lock_guard<std::mutex> hold(lock_);
        return generation_ + 1;
    }
    // The state newer than `after`, or the current one once `bound` has passed (or at stop).
    std::shared_ptr<const std::string> wait_after(uint64_t after, std::chrono::seconds bound) {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait_for(hold, bound, [&] { return stopping_ || generation_ > after; });
        return json_;
    }
    void stop() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
    }
    bool stopping() {
        std::lock_guard<std::mutex> hold(lock_);
        return stopping_;
    }

  private:
    std::mutex lock_;  // guards everything below
    std::condition_variable changed_;
    uint64_t generation_ = 0;
    std::shared_ptr<const std::string> json_;
    bool stopping_ = false;
};

struct Server {
    Published state;
    std::atomic<int> waiting{0};
};

void send(mg_connection *conn, int status, const char *type, const std::string &body, const char *extra = "") {
    const char *reason = mg_get_response_code_text(conn, status);
    mg_printf(conn,
              "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n"
              "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
              "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'\r\n"
              "%sConnection: close\r\n\r\n",
              status, reason, type, body.size(), extra);
    const mg_request_info *request = mg_get_request_info(conn);
    if (std::strcmp(request->request_method, "HEAD") != 0) mg_write(conn, body.data(), body.size());
}

uint64_t after_of(const mg_request_info *request) {
    if (!request->query_string) return 0;
    char value[24];
    if (mg_get_var(request->query_string, std::strlen(request->query_string), "after", value, sizeof value) <= 0)
        return 0;
    char *end = nullptr;
    unsigned long long n = std::strtoull(value, &end, 10);
    return end && *end == '\0' ? n : 0;
}

int handle(mg_connection *conn, void *data) {
    Server &server = *static_cast<Server *>(data);
    const mg_request_info *request = mg_get_request_info(conn);
    std::string method = request->request_method, uri = request->local_uri ? request->local_uri : "";
    if (method != "GET" && method != "HEAD") {
        send(conn, 405, "text/plain; charset=utf-8", "only GET and HEAD\n", "Allow: GET, HEAD\r\n");
        return 405;
    }
    if (uri == "/state.json") {
        uint64_t after = after_of(request);
        std::shared_ptr<const std::string> json;
        if (after == 0) {
            json = server.state.wait_after(after, std::chrono::seconds(0));
        } else {
            if (server.waiting.fetch_add(1) >= kMaxWaiting) {
                server.waiting.fetch_sub(1);
                send(conn, 503, "text/plain; charset=utf-8", "too many pages wait at once; try again\n",
                     "Retry-After: 5\r\n");
                return 503;
            }
            json = server.state.wait_after(after, kLongestWait);
            server.waiting.fetch_sub(1);
        }
        send(conn, 200, "application/json", json ? *json : std::string("{}"));
        return 200;
    }
    if (const PageFile *file = line_page_file(uri)) {
        send(conn, 200, file->type, file->body);
        return 200;
    }
    send(conn, 404, "text/plain; charset=utf-8", "not found\n");
    return 404;
}

// CivetWeb's own messages (a request it refused, say) go to standard error, one line each.
int log_message(const mg_connection *, const char *message) {
    std::fprintf(stderr, "kivhost serve: %s\n", message);
    return 1;
}

}  // namespace

int command_serve(const ServeOptions &options) {
    Listen listen = parse_listen(options.listen);
    std::vector<int> shifts = parse_shifts(options.shifts);
    std::string target = options.db.empty() ? default_results_path() : options.db;
    if (target.empty()) throw InputError("no results database: neither XDG_DATA_HOME nor HOME is set; name one with --db");
    std::unique_ptr<LineReader> reader;
    try {
        reader = LineReader::open(target);
    } catch (const DbError &e) {
        if (!is_postgres_target(target)) throw InputError(e.what());
        throw;
    }
    const std::string shown = reader->shown(), follows = reader->follows();
    Server server;
    LineView last;
    auto read_and_publish = [&](const std::string &error_before) {
        std::string error = error_before;
        try {
            if (!reader) reader = LineReader::open(target);
            last = reader->read(spans_now(shifts));
            error.clear();
        } catch (const DbError &e) {
            error = e.what();
            reader.reset();
        }
        server.state.publish(line_state_json(last, server.state.next_generation(), shown, follows, error));
        return error.empty();
    };
    if (!read_and_publish("")) {
        std::fprintf(stderr, "kivhost: %s\n", "cannot read the line's state at the start");
        return kExitOutputFailed;
    }

    mg_init_library(0);
    std::string threads = std::to_string(kServerThreads);
    const char *settings[] = {"listening_ports", listen.civetweb.c_str(),
                              "num_threads", threads.c_str(),
                              // A client that sends nothing, or a request slowly, is dropped after this.
                              "request_timeout_ms", "10000",
                              "enable_keep_alive", "no",
                              // A request's head larger than this is refused.
                              "max_request_size", "16384",
                              // No files from disk, no directory listings: only what handle() gives.
                              "enable_directory_listing", "no",
                              nullptr};
    mg_callbacks callbacks{};
    callbacks.log_message = log_message;
    mg_context *ctx = mg_start(&callbacks, nullptr, settings);
    if (!ctx) {
        mg_exit_library();
        throw InputError("cannot listen on " + options.listen + " (in use, or not an address of this machine)");
    }
    mg_set_request_handler(ctx, "/", handle, &server);
    mg_server_port ports[4];
    int n = mg_get_server_ports(ctx, 4, ports);
    std::string port = n > 0 ? std::to_string(ports[0].port) : listen.port;
    std::string url = "http://" + listen.address + ":" + port + "/";
    std::printf("kivhost serve: the line's page at %s from %s, following %s; Ctrl-C ends\n", url.c_str(), shown.c_str(),
                follows.c_str());
    if (!listen.loopback)
        std::printf("kivhost serve: listening on %s: anyone who can reach it reads the page: station names, serials, "
                    "operator names and alarms (never a password or a connection string)\n",
                    listen.address.c_str());
    std::fflush(stdout);

    // The watcher: each change read and published; the main thread waits for a stop signal.
    std::thread watcher([&] {
        auto reread_at = std::chrono::steady_clock::now() + kReread;
        while (!server.state.stopping()) {
            bool changed = false;
            std::string error;
            try {
                if (!reader) reader = LineReader::open(target);
                changed = reader->wait_change(std::chrono::milliseconds(500));
            } catch (const DbError &e) {
                error = e.what();
                reader.reset();
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            if (changed || !error.empty() || std::chrono::steady_clock::now() >= reread_at) {
                read_and_publish(error);
                reread_at = std::chrono::steady_clock::now() + kReread;
            }
        }
    });
    while (!stop_signal()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.state.stop();
    watcher.join();
    mg_stop(ctx);
    mg_exit_library();
    std::fflush(stdout);
    return 128 + stop_signal();
}

}  // namespace kivhost
