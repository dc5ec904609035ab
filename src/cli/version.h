#pragma once

// The tool's version, from the project's CMake version.
constexpr const char* kViewmatchVersion = VIEWMATCH_VERSION;
