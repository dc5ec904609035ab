#pragma once

#include <cstddef>

// Prints the instances of model view `view`: their number, and for each its
// correspondence count, rotation rows and translation.
void printInstanceReport(std::size_t view);
