// `kivhost stats`: the yields per item and the spread and capability (Cpk) of every
// measurement in the results database, as tables or JSON.
#pragma once

#include "commands/query_common.h"

namespace kivhost {

// Exit status 0 (3 when standard output could not be written). Throws InputError for bad
// input and a database that is missing or not a results database.
int command_stats(const QueryOptions &options);

}  // namespace kivhost
