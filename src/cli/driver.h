#pragma once

// Runs the whole job once the command line has been parsed: reads the scene,
// analyses every model view in order, reports, and shows the result. Returns the
// exit status: 0, or -1 when the scene or a model view cannot be read.
int runPipeline(char* invocation);
