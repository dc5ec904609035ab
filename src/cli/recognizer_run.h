#pragma once
// The recommended mode as the library's front door runs it: the objects
// prepared once (or loaded) into a viewmatch::Recognizer, then every scene,
// one or the --scenes list, recognised with them and reported.

#include <chrono>

// The recommended mode with every view read first: the objects prepared once
// (or loaded), then every scene recognised with them.
int runRecognizer(const std::chrono::steady_clock::time_point started, char* invocation);
