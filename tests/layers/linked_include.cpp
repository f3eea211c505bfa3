// A source of results/ including headers of the rooms it links: found.
#include "record/stored_run.h"
#include "results/spool.h"
