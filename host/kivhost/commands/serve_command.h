// `kivhost serve --db URL|FILE`: the line's live page. A CivetWeb server that serves the page
// (its style, script and Chart.js built in) and the line's state as JSON, answering a waiting
// page as soon as a station writes. It reads through a connection that cannot write.
#pragma once

#include <string>

namespace kivhost {

struct ServeOptions {
    std::string db;                         // a SQLite file or a PostgreSQL connection string; empty: the default file
    std::string listen = "127.0.0.1:8080";  // ADDR:PORT; port 0 takes a free one
    std::string shifts = "06:00,14:00,22:00";  // local times at which a shift starts
};

// Serves until SIGINT or SIGTERM: exit status 128 + the signal's number. 2 for bad input
// (--listen, --shifts, a file that is no results database), 3 for a database that cannot be
// read or a role that could write.
int command_serve(const ServeOptions &options);

}  // namespace kivhost
