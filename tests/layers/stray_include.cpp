// A source of results/ including a header of run/, a room results/ does not link: with the
// include roots results/ builds with, the header is not found.
#include "run/station_log.h"
