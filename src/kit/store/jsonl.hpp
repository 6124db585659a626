// A trace as JSON Lines: one event per line, {"turn": 3, "agent": "planner", "type": "message",
// "data": {...}}. Lines are parsed by simdjson; a line it refuses (or one it would read otherwise
// than Python's json) goes to json.loads, so every value Python's reader accepts is accepted with
// the same value and every error text is Python's. Data mappings become Python objects only when
// asked for.
#pragma once

#include <nanobind/nanobind.h>

#include "kit/export.hpp"
#include "kit/store/trace_store.hpp"

namespace kit KIT_EXPORT {
namespace jsonl {
namespace nb = nanobind;

// Adds the events of the file at `path` (what open() takes) to `store`. Blank lines are skipped;
// a malformed line is a ValueError naming the file and the line number.
void read(nb::handle path, TraceStore& store);

// Writes every event of `store` to `path`. Each event is checked and written out in memory
// first (an event the reader would refuse is a ValueError naming its number), then saved with
// kit::save_file, so a failure never leaves a partial trace. Lone surrogates are written as \u
// escapes; values JSON has no form for are written as their text.
void write(const TraceStore& store, nb::handle path);

}  // namespace jsonl
}  // namespace kit KIT_EXPORT
