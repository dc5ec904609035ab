#pragma once

// Reads the command line into the run settings. Prints the usage text and ends
// the process itself on "-h" (status 0) or on a refused command line (255).
void parseCommandLine(int argc, char** argv);

// Prints the usage text; `invocation` is argv[0] as typed.
void showHelp(char* invocation);

// Prints, after the usage text, every option the usage text does not list,
// with units and defaults (--help).
void showMoreHelp();
