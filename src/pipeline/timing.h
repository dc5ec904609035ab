#pragma once

// Milliseconds between two process-clock readings (processor time of all threads).
double diffclock(long clock1, long clock2);

// Prints `label`, diffclock(start, end), " ms", a line end and an empty line.
void printTimingLine(const char* label);
