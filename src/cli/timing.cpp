#include "cli/timing.h"

#include <iostream>

void printTimingLine(const char* label, double ms) { std::cout << label << ms << " ms" << std::endl << std::endl; }
