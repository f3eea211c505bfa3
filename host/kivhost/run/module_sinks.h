// What the module's C callbacks hand over: its log lines and result texts (EventStore), a
// stream's readings (StreamCollector) and their CSV capture (RecordWriter). There is one of
// each for the process, since the callbacks carry no context; only they reach them as globals.
// Everything else is handed this object.
#pragma once

#include "run/module_host.h"
#include "run/stream_collector.h"
#include "run/stream_recorder.h"

namespace kivhost {

struct ModuleSinks {
    EventStore &events;
    StreamCollector &stream;
    RecordWriter &capture;

    // The process's own, the ones the module's callbacks write into.
    static ModuleSinks process() { return {EventStore::get(), StreamCollector::get(), RecordWriter::get()}; }
};

}  // namespace kivhost
