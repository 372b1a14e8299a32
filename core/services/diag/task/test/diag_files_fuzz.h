// The stored request files' fuzz entry and the switch that lets it use the
// running task.
#ifndef DIAG_FILES_FUZZ_H
#define DIAG_FILES_FUZZ_H

#include <stddef.h>
#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// While up, inputs are stored as the task's files and replayed by the task.
void diag_files_fuzz_harness(bool up);
// Replays that ran: a run with none never reached the reader.
size_t diag_files_fuzz_replays();

#endif
